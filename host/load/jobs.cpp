// The loader's commands on one board, and the summary over all boards.
#include "jobs.hpp"

#include "port.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace kestrel::load {

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string base_name(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// With several boards each dump gets the port's name: image.bin -> image-ttyUSB0.bin.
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

// Shows what the application prints until the time is up or the user quits.
Outcome pass_through(ymodem::Channel &ch, const Job &job, std::size_t index, Display &display)
{
    const auto end = Clock::now() + std::chrono::milliseconds(static_cast<long long>(job.run_for * 1000.0));
    for (;;) {
        if (job.run_for > 0 && Clock::now() >= end)
            return {};
        std::string bytes;
        int b = ch.get(std::chrono::milliseconds(100));
        while (b >= 0) {
            bytes += static_cast<char>(b);
            b = ch.get(std::chrono::milliseconds(0));
        }
        if (!bytes.empty())
            display.passthrough(index, bytes);
        if (ch.cancelled())
            return {}; // Ctrl-C ends a run normally
        if (ch.closed())
            return {Status::Failed, "the line was lost while the application ran"};
    }
}

Outcome flash(const Job &job, Bootloader &bl, std::size_t index, Display &display, std::string &result)
{
    const std::size_t size = job.image.bytes.size();
    const auto t0 = Clock::now();
    Outcome o = bl.download(base_name(job.file), job.image.bytes,
                            [&](std::size_t done, std::size_t total) { display.progress(index, "flash", done, total); });
    display.end_progress(index);
    if (o.status != Status::Ok)
        return o;
    result = "flash: ok " + figures(size, since(t0));
    if (job.verify) {
        ymodem::Bytes back;
        o = bl.upload(back, [&](std::size_t done, std::size_t total) { display.progress(index, "verify", done, total); });
        display.end_progress(index);
        if (o.status != Status::Ok)
            return o;
        if (back != job.image.bytes)
            return {Status::Mismatch, mismatch(job.image.bytes, back)};
        result += ", verified";
    }
    return {};
}

} // namespace

Outcome run_job(const Job &job, const std::string &port_name, std::size_t index, Display &display)
{
    std::unique_ptr<Port> port;
    try {
        port = Port::open(port_name);
    } catch (const PortError &e) {
        return {Status::NoBootloader, e.what()};
    }
    ymodem::Channel ch(*port);
    ch.set_cancel(job.interrupted);
    Bootloader bl(ch);
    Outcome o = bl.enter_menu(std::chrono::seconds(job.wait), port_name);
    if (o.status != Status::Ok)
        return o;

    std::string result;
    switch (job.command) {
    case Command::Flash:
        o = flash(job, bl, index, display, result);
        break;
    case Command::Dump: {
        ymodem::Bytes image;
        const auto t0 = Clock::now();
        o = bl.upload(image, [&](std::size_t done, std::size_t total) { display.progress(index, "dump", done, total); });
        display.end_progress(index);
        if (o.status != Status::Ok)
            break;
        const std::string path = dump_path(job.file, port_name, display.several());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
        out.close();
        if (!out)
            o = {Status::Usage, path + ": cannot write the image"};
        else
            result = "dump: ok " + figures(image.size(), since(t0)) + " to " + path;
        break;
    }
    case Command::Run:
        break;
    case Command::Version: {
        std::string v;
        o = bl.version(v);
        result = "version: " + v;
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
    if (!result.empty())
        display.result(index, result);
    if (job.command == Command::Run || job.run) {
        o = bl.start_application();
        if (o.status != Status::Ok)
            return o;
        o = pass_through(ch, job, index, display);
        if (o.status == Status::Ok)
            result += result.empty() ? "run: ok" : ", run";
    }
    if (o.status == Status::Ok)
        o.message = result;
    return o;
}

int summarize(const std::vector<std::string> &ports, const std::vector<Outcome> &outcomes, Display &display)
{
    int status = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        status = std::max(status, static_cast<int>(outcomes[i].status));
        if (outcomes[i].status != Status::Ok)
            display.message(i, "kestrel-load: " + outcomes[i].message);
    }
    if (ports.size() > 1) {
        std::size_t width = 4;
        for (const std::string &p : ports)
            width = std::max(width, p.size());
        std::printf("%-*s  %-6s  %s\n", static_cast<int>(width), "port", "status", "result");
        for (std::size_t i = 0; i < ports.size(); ++i)
            std::printf("%-*s  %-6d  %s\n", static_cast<int>(width), ports[i].c_str(),
                        static_cast<int>(outcomes[i].status), outcomes[i].message.c_str());
        std::fflush(stdout);
    }
    return status;
}

} // namespace kestrel::load
