// The loader's commands on one board, and the summary over all boards.
#include "jobs.hpp"

#include "port.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace kestrel::load {

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a transfer cannot distort
// the figures or make them negative.
double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Serves both image paths and port names: "/dev/ttyUSB0" gives "ttyUSB0". A path without a slash
// comes back whole, and one ending in a slash gives an empty string.
std::string base_name(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string seconds_text(double s)
{
    char t[32];
    std::snprintf(t, sizeof t, "%.1f", s);
    return t;
}

// Meant for two images already known to differ. The common length is searched for the first
// differing byte; if there is none, one image is a prefix of the other and the sizes are the
// difference to report. The address shown is the offset plus APP_START, where the image begins in
// flash.
std::string mismatch(const ymodem::Bytes &sent, const ymodem::Bytes &back)
{
    const std::size_t n = std::min(sent.size(), back.size());
    char text[160];
    for (std::size_t i = 0; i < n; ++i) {
        if (sent[i] != back[i]) {
            std::snprintf(text, sizeof text, "verify: differs at offset %zu (0x%08zx): sent 0x%02x, read back 0x%02x", i,
                          i + APP_START, sent[i], back[i]);
            return text;
        }
    }
    std::snprintf(text, sizeof text, "verify: read back %zu bytes, sent %zu", back.size(), sent.size());
    return text;
}

// The same figures as the result line, as JSON members. A duration of 0 gives a rate of 0 instead
// of a division by zero, and a `baud` of 0 leaves out "line_share". For example, 16384 bytes in 2
// s give a rate of 8192.
JsonFields transfer_fields(std::size_t bytes, double seconds, unsigned baud)
{
    const double rate = seconds > 0 ? bytes / seconds : 0;
    JsonFields f = {{"bytes", std::to_string(bytes)}, {"seconds", json_number(seconds)}, {"rate", json_number(rate, 0)}};
    if (baud)
        f.emplace_back("line_share", json_number(100.0 * rate / line_limit(baud), 1));
    return f;
}

// What the application prints, until the time is up, the steps end the run
// or the user quits. Input steps go out as they come due, delays in wall time.
Outcome pass_through(ymodem::Channel &ch, const Job &job, std::size_t index, Display &display)
{
    const runner::Expectations &e = job.expect;
    runner::Matcher matcher(e);
    // The expectations' own timeout takes precedence over `run_for`. Both at 0 mean no time limit:
    // `end` then equals `start`, but the check below does not consult it.
    const double limit = e.timeout > 0 ? e.timeout : job.run_for;
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(static_cast<long long>(limit * 1000.0));
    // Both deadlines outlive one pass of the loop: each is set when its wait begins and must not
    // be set again on later passes, or the wait would never end.
    std::optional<Clock::time_point> delay_end, fail_end;
    // The runner's exit codes need not be enumerators of Status. The cast is still well defined,
    // because a scoped enum has int underneath, and summarize() casts back to the same number.
    const auto status = [](int s) { return static_cast<Status>(s); };
    for (;;) {
        // Works off the steps that are due now. A step stays current until done() is called, so
        // leaving the loop in the middle of a delay finds the same step again on the next pass.
        while (const runner::Step *step = matcher.action()) {
            if (step->kind == runner::Step::Kind::Send) {
                if (!ch.put(step->text))
                    return {status(runner::EXIT_STOPPED), "run: the line was lost sending " + step->as_given};
            } else if (step->kind == runner::Step::Kind::Delay) {
                // The delay counts from the first time its step is seen: 0.25 s becomes a deadline
                // 250000 us from then. It is reset once over, so that a following delay step
                // starts its own.
                if (!delay_end)
                    delay_end = Clock::now() + std::chrono::microseconds(static_cast<long long>(step->seconds * 1e6));
                if (Clock::now() < *delay_end)
                    break;
                delay_end.reset();
            }
            matcher.done();
        }
        // Checked before the time limit, so a run whose last expectation is met just as the time
        // runs out still passes.
        if (matcher.state() == runner::State::Met)
            return {Status::Ok, "run: passed: every expectation met (" + seconds_text(since(start)) + " s)"};
        // Reaching the expectations' timeout is a failure that names what is still open; reaching
        // `run_for` is the normal end of a plain run.
        if (limit > 0 && Clock::now() >= end) {
            if (e.timeout > 0)
                return {status(runner::EXIT_TIMEOUT), "run: time limit: " + seconds_text(e.timeout) + " s reached; " +
                                                          matcher.open()};
            return {};
        }
        std::string bytes;
        // Waits for the first byte only, then takes what is already there without waiting. During
        // a delay the wait is 1 ms instead of 100, so that the next step goes out close to its
        // time.
        int b = ch.get(std::chrono::milliseconds(delay_end ? 1 : 100));
        while (b >= 0) {
            bytes += static_cast<char>(b);
            b = ch.get(std::chrono::milliseconds(0));
        }
        if (!bytes.empty()) {
            // Shown up to the byte that decides the run (the end of a fail
            // text's line), as the board's runner does.
            std::size_t shown = 0;
            // The state is checked before each byte is fed, so `shown` ends as the count of bytes
            // the matcher has consumed. Stopping when a step becomes due keeps later output from
            // being matched before that step is carried out.
            for (; shown < bytes.size(); ++shown) {
                const runner::State st = matcher.state();
                if (st == runner::State::Met || (st == runner::State::Failed && matcher.fail_line_complete()) ||
                    (st == runner::State::Pending && matcher.action() != nullptr))
                    break;
                matcher.feed(std::string_view(bytes).substr(shown, 1));
            }
            // Only consumed bytes are displayed. The rest go back last byte first, so they are
            // read again in their original order: with "abc" and `shown` 1, 'c' is returned before
            // 'b', and 'b' is the next one read. They are displayed when they are consumed, hence
            // not twice.
            display.passthrough(index, bytes.substr(0, shown));
            for (std::size_t i = bytes.size(); i > shown; --i)
                ch.unget(static_cast<std::uint8_t>(bytes[i - 1])); // for the steps after this one
        }
        // Comes after the display above, so the text that failed the run is on the screen before
        // the verdict. The 100 ms limit covers an application that stops without ending the line.
        if (matcher.state() == runner::State::Failed) {
            // The rest of the fail text's line, for 100 ms at most.
            if (!fail_end)
                fail_end = Clock::now() + std::chrono::milliseconds(100);
            if (matcher.fail_line_complete() || Clock::now() >= *fail_end)
                return {status(runner::EXIT_FAILED), "run: failed: " + matcher.failed()};
        }
        if (ch.cancelled()) // Ctrl-C ends a plain run normally; one with a result it interrupts, as on the board
            return e.any() ? Outcome{Status::Interrupted, "interrupted; " + matcher.open()} : Outcome{};
        // Tested last, after the received bytes were matched and shown: a verdict reached by the
        // final output takes precedence over the lost line.
        if (ch.closed())
            return {e.any() ? status(runner::EXIT_STOPPED) : Status::Failed,
                    "the line was lost while the application ran" + (e.any() ? "; " + matcher.open() : "")};
    }
}

// Uploads the stored image, once more after a failed try (a line fault
// ends a YMODEM sender for good, but not the board).
Outcome upload(Bootloader &bl, const std::string &what, ymodem::Bytes &image, std::size_t index, Display &display)
{
    Outcome o;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        display.phase(index, what);
        o = bl.upload(image, [&](std::size_t done, std::size_t total) { display.progress(index, what, done, total); });
        display.end_progress(index);
        // A second try needs the menu, since the upload starts from a menu key, and makes no sense
        // after a refusal for want of an image. The outcome returned is that of the last try made.
        if (o.status == Status::Ok || attempt == 2 || !bl.at_menu() || bl.upload_refused())
            break;
        display.message(index, what + ": the upload failed (" + o.message + "); trying once more");
    }
    return o;
}

// Sends the image and, if asked, reads it back for comparison. `result` and `fields` are filled
// before the verification, but the caller prints them only on Ok, so a mismatch does not leave a
// "flash: ok" line behind.
Outcome flash(const Job &job, unsigned baud, Bootloader &bl, std::size_t index, Display &display,
              std::string &result, JsonFields &fields)
{
    const std::size_t size = job.image.bytes.size();
    const auto t0 = Clock::now();
    display.phase(index, "header");
    bool transfer = false;
    Outcome o = bl.download(base_name(job.file), job.image.bytes, [&](std::size_t done, std::size_t total) {
        // The first progress call marks the change from the header phase to the data, so the phase
        // is announced there and just once.
        if (!transfer) {
            display.phase(index, "transfer");
            transfer = true;
        }
        display.progress(index, "flash", done, total);
        if (done == total)
            display.phase(index, "report");
    });
    display.end_progress(index);
    if (o.status != Status::Ok)
        return o;
    // Taken after download() has returned, so the time includes the header and the board's report
    // as well as the data.
    const double flash_seconds = since(t0);
    result = "flash: ok " + figures(size, flash_seconds, baud);
    fields = transfer_fields(size, flash_seconds, baud);
    if (job.verify) {
        const auto t1 = Clock::now();
        ymodem::Bytes back;
        o = upload(bl, "verify", back, index, display);
        if (o.status != Status::Ok)
            return o;
        // Compares sizes as well as contents, so a stored image that is too short or too long is a
        // mismatch too.
        if (back != job.image.bytes)
            return {Status::Mismatch, mismatch(job.image.bytes, back)};
        result += ", verified in " + seconds_text(since(t1)) + " s";
        fields.emplace_back("verify_seconds", json_number(since(t1)));
        fields.emplace_back("total_seconds", json_number(since(t0)));
    }
    return {};
}

// Whether `path` can be written, before the board is asked for anything:
// "" or the system's reason.
std::string writable(const std::string &path)
{
    // Opened for appending and without O_TRUNC, so an existing file keeps its contents. O_CREAT
    // may leave a new empty file, which check_output() removes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::strerror(errno);
    close(fd);
    return "";
}

} // namespace

// With several boards the port's base name goes before the extension, giving each port name its
// own file: "out.bin" and "/dev/ttyUSB0" give "out-ttyUSB0.bin". A dot in a directory name or at
// the very start is not an extension, so "d.1/out" becomes "d.1/out-ttyUSB0".
std::string dump_path(const std::string &file, const std::string &port, bool several)
{
    if (!several)
        return file;
    const std::string tag = "-" + base_name(port);
    const auto slash = file.find_last_of('/');
    const auto dot = file.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == 0)
        return file + tag;
    return file.substr(0, dot) + tag + file.substr(dot);
}

Outcome check_output(const std::string &path)
{
    struct stat st {};
    // Must be asked before writable(), which creates a missing file; afterwards a new file could
    // not be told from the user's own.
    const bool existed = stat(path.c_str(), &st) == 0;
    const std::string why = writable(path);
    if (!why.empty())
        return {Status::Usage, path + ": cannot write the image: " + why};
    if (!existed)
        unlink(path.c_str()); // created only to try: the dump makes it
    return {};
}

// Takes one board from opening its port to its final outcome. The steps depend on each other: the
// menu must be reached before a command, and the application starts only after the command has
// succeeded. On success the message holds the joined result texts, which summarize() uses.
Outcome run_job(const Job &job, const std::string &port_name, std::size_t index, Display &display)
{
    display.phase(index, "connect");
    std::unique_ptr<Port> port;
    try {
        port = Port::open(port_name);
    } catch (const PortError &e) {
        return {Status::NoBootloader, e.what()};
    }
    const unsigned baud = port->paced() ? job.baud : 0; // the line's share means nothing on a pty
    ymodem::Channel ch(*port);
    // Set before the menu is sought, so that an interrupt also ends the wait for a bootloader.
    ch.set_cancel(job.interrupted);
    Bootloader bl(ch);
    Outcome o = bl.enter_menu(std::chrono::seconds(job.wait), port_name,
                              [&](double seconds) { display.waiting(index, seconds); });
    display.end_progress(index);
    if (o.status != Status::Ok)
        return o;
    display.phase(index, "menu");

    std::string result;
    JsonFields fields;
    switch (job.command) {
    case Command::Flash:
        o = flash(job, baud, bl, index, display, result, fields);
        break;
    case Command::Dump: {
        ymodem::Bytes image;
        const auto t0 = Clock::now();
        o = upload(bl, "dump", image, index, display);
        // The output file is opened only after a complete upload, so a failed one leaves an
        // existing dump untouched.
        if (o.status != Status::Ok)
            break;
        const std::string path = dump_path(job.file, port_name, display.several());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
        // Closed before the check because the stream buffers: a full disk may show only when the
        // last bytes are flushed.
        out.close();
        if (!out) {
            o = {Status::Usage, path + ": cannot write the image: " + std::strerror(errno)};
        } else {
            result = "dump: ok " + figures(image.size(), since(t0), baud) + " to " + path;
            fields = transfer_fields(image.size(), since(t0), baud);
            fields.emplace_back("file", json_string(path));
        }
        break;
    }
    // Nothing to do in the menu; the application is started below, as it is for other commands
    // with `run` set.
    case Command::Run:
        break;
    case Command::Version: {
        std::string v;
        o = bl.version(v);
        result = "version: " + v;
        fields = {{"version", json_string(v)}};
        break;
    }
    }
    if (o.status == Status::Interrupted) {
        // Leave the bootloader's transfer, if one runs, by the protocol's cancel.
        const std::uint8_t cancel[] = {ymodem::CAN, ymodem::CAN, ymodem::CAN, ymodem::CAN, ymodem::CAN};
        port->write(cancel, sizeof cancel);
    }
    if (o.status != Status::Ok)
        return o;
    // Printed before the application starts, so the figures of a finished flash or dump are out
    // even if the run then fails.
    if (!result.empty())
        display.result(index, result, fields);
    if (job.command == Command::Run || job.run) {
        display.phase(index, "run");
        o = bl.start_application();
        if (o.status != Status::Ok)
            return o;
        const Outcome ran = pass_through(ch, job, index, display);
        if (ran.status != Status::Ok)
            return ran;
        if (!ran.message.empty())
            display.result(index, ran.message);
        // A plain run ends without a message and is recorded as "run: ok"; after a flash the texts
        // are joined, as in "flash: ok ..., run: ok".
        const std::string said = ran.message.empty() ? "run: ok" : ran.message;
        result += result.empty() ? said : ", " + said;
    }
    if (o.status == Status::Ok)
        o.message = result;
    return o;
}

// Expects one outcome per port, in the same order, since both lists share an index. Returns the
// highest status as the exit status of the whole run.
int summarize(const std::vector<std::string> &ports, const std::vector<Outcome> &outcomes, Display &display)
{
    int status = 0;
    std::string reason;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const int s = static_cast<int>(outcomes[i].status);
        // Only a higher status replaces the reason, so among equals the first board with a message
        // is named: statuses 0, 4, 4 give 4 with the second board's reason. The second condition
        // lets a successful run have a reason too.
        if (s > status || (s == status && reason.empty())) {
            status = s;
            reason = (ports.size() > 1 ? ports[i] + ": " : "") + outcomes[i].message;
        }
        if (outcomes[i].status != Status::Ok && !display.json())
            display.message(i, "kestrel-load: " + outcomes[i].message);
        display.board_end(i, s, outcomes[i].message);
    }
    // With --json stdout carries one object per line, so the table is left out. The width starts
    // at 4, the length of the heading "port", and grows to the longest port name.
    if (ports.size() > 1 && !display.json()) {
        std::size_t width = 4;
        for (const std::string &p : ports)
            width = std::max(width, p.size());
        std::printf("%-*s  %-6s  %s\n", static_cast<int>(width), "port", "status", "result");
        for (std::size_t i = 0; i < ports.size(); ++i)
            std::printf("%-*s  %-6d  %s\n", static_cast<int>(width), ports[i].c_str(),
                        static_cast<int>(outcomes[i].status), outcomes[i].message.c_str());
        // Flushes the table out of stdio's buffer before the final exit report.
        std::fflush(stdout);
    }
    display.exit(status, reason);
    return status;
}

} // namespace kestrel::load
