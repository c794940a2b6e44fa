// kestrel-load where things go wrong: a board left in its receiver or in a
// hung application, a bootloader that misreports or falls silent (scripted
// on a pty), long names, large images, several ports with mixed fates, and
// the JSON events of it all.
#include "load_support.hpp"

#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>

#include <atomic>
#include <map>
#include <regex>

namespace {

using namespace kestrel::test;
using namespace std::chrono_literals;
using ymodem::Bytes;
namespace y = kestrel::ymodem;

// Exit statuses of kestrel-load as the tests expect them: 2 for a request refused before any
// conversation, 3 when no bootloader was reached, 4 when the command failed after one had
// answered. Success is compared with a plain 0.
constexpr int EXIT_USAGE = 2, EXIT_NO_BOOTLOADER = 3, EXIT_FAILED = 4;

// Our own end of a board's pty, to put the board somewhere before the loader comes.
class Terminal {
public:
    // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
    explicit Terminal(const std::string &port) : fd_(open(port.c_str(), O_RDWR | O_NOCTTY))
    {
        // A constructor cannot use the ASSERT macros, since they return a value-less expression,
        // so a failed open is thrown and gtest reports it as a test failure.
        if (fd_ < 0)
            throw std::runtime_error(port + ": " + std::strerror(errno));
        termios t{};
        tcgetattr(fd_, &t);
        // Without raw mode the line discipline would echo the board's output back to it and
        // translate carriage returns and newlines.
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~Terminal() { close(fd_); }
    // A short write ends only this function, as ASSERT returns from the function it stands in; the
    // test is marked failed but goes on to its next step.
    void send(const std::string &s) { ASSERT_EQ(write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // Reads until `text` has arrived (or the time is up).
    bool wait_for(const std::string &text, std::chrono::seconds timeout)
    {
        // Everything read is kept in seen_ and nothing is ever removed, so text that arrived
        // during an earlier wait counts at once. Waiting twice for the same text therefore does
        // not prove that it came twice. Each poll lasts at most 100 ms, which bounds how late the
        // deadline is noticed.
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (seen_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            char buf[512];
            if (poll(&p, 1, 100) == 1) {
                const ssize_t n = read(fd_, buf, sizeof buf);
                if (n > 0)
                    seen_.append(buf, static_cast<std::size_t>(n));
            }
        }
        return seen_.find(text) != std::string::npos;
    }
    const std::string &seen() const { return seen_; }

private:
    int fd_;
    std::string seen_;
};

TEST(LoadRecovers, ABoardLeftInItsReceiverIsFlashed)
{
    // The directory is declared before the processes that use it, so it is destroyed after them.
    TempDir dir;
    BoardProcess board(dir.path(), dir.file("flash.img"));
    {
        // The inner scope closes this end of the pty before the loader starts; otherwise two
        // readers would compete for the board's bytes.
        Terminal t(board.port());
        ASSERT_TRUE(t.wait_for(PROMPT, 60s));
        t.send("\r");
        ASSERT_TRUE(t.wait_for(MENU, 60s));
        t.send("1");
        // The "C" is the YMODEM receiver's request for a transfer with CRC. Looking for it
        // directly behind the prompt shows that the receiver is already running, not just
        // announced.
        ASSERT_TRUE(t.wait_for(std::string(DOWNLOAD_PROMPT) + "C", 60s)) << "the receiver waits for a file";
    }
    const Bytes image = read_bytes(require_firmware_file("sample-app.bin"));
    Process load(loader({"-p", board.port(), "flash", require_firmware_file("sample-app.bin")}), dir.path(), "load");
    // A wait that runs out gives an empty optional, which is unequal to 0, so a loader that hangs
    // fails here as well.
    EXPECT_EQ(load.wait(120s), 0) << load.err();
    EXPECT_EQ(first_difference(application_region(dir.file("flash.img")), expected_application_region(image)), "");
}

TEST(LoadRecovers, NotFromAHungApplicationButItSaysWhatItWaitsFor)
{
    TempDir dir;
    write_file(dir.file("hang.bin"), {0xFE, 0xFF, 0xFF, 0xEA}); // b .
    BoardProcess board(dir.path(), dir.file("flash.img"), {"--app", dir.file("hang.bin")});
    {
        Terminal t(board.port());
        ASSERT_TRUE(t.wait_for(RUNNING_APP, 60s)) << "autoboot into the application";
    }
    const auto t0 = std::chrono::steady_clock::now();
    Process load(loader({"-p", board.port(), "--wait", "3", "version"}), dir.path(), "load");
    EXPECT_EQ(load.wait(60s), EXIT_NO_BOOTLOADER) << load.err();
    // The limit is far above the 3 s asked for, to allow for a slow machine, yet below the 60 s of
    // the wait above, so a loader that ignores --wait is noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "ends after its wait";
    // The whole of stderr is compared, so a change to either message, or one more line, has to be
    // made here too.
    EXPECT_EQ(load.err(), "Waiting for the bootloader on " + board.port() +
                              " (reset the board if it does not answer)...\n"
                              "kestrel-load: no bootloader answered on " + board.port() +
                              " within 3 s: reset the board\n");
}

// A bootloader scripted on a pty: the prompt, the menu, a download received
// with the host YMODEM receiver, after which it reports `report` (or falls
// silent), and uploads of `stored` sent with the host sender, of which the
// first `failing` end as a sender that gave up at the header.
class ScriptedBootloader {
public:
    enum class After { Report, Silence };
    // `report` may be empty when it is never reached: it is called only after a download with
    // After::Report, so the silent case and the upload tests pass {}.
    ScriptedBootloader(std::function<std::string(const y::Received &)> report, After after = After::Report,
                       Bytes stored = {}, int failing = 0)
        : stored_(std::move(stored)), failing_(failing)
    {
        // The loader opens the slave by the name filled in here, while the script talks on the
        // master. The slave descriptor is also held open here, because on Linux reads on the
        // master fail while nobody has the slave open, as before the loader starts and between its
        // opens.
        if (openpty(&master_, &slave_, name_, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        // Started last, when the pty is open and raw and the other members are set, since serve()
        // uses them from the new thread at once.
        thread_ = std::thread([this, report, after] { serve(report, after); });
    }
    ~ScriptedBootloader()
    {
        // The order matters: the flag ends the loop, the join waits until serve() has stopped
        // using the members, and only then is the slave closed. Destroying a thread that was not
        // joined would terminate the test program.
        stop_ = true;
        thread_.join();
        close(slave_);
    }
    std::string port() const { return name_; }

private:
    void serve(const std::function<std::string(const y::Received &)> &report, After after)
    {
        y::FdStream s(master_);
        y::Channel ch(s);
        // The channel gets the same flag as the loop below, because the thread may be inside a
        // transfer when the destructor sets it.
        ch.set_cancel(&stop_);
        ch.put(std::string(PROMPT));
        while (!stop_) {
            // The short wait lets the loop look at stop_ about ten times a second while no key
            // comes. Keys other than the three handled below are ignored.
            const int key = ch.get(100ms);
            if (key == '\r') {
                ch.put(std::string(MENU));
            } else if (key == '1') {
                ch.put(std::string(DOWNLOAD_PROMPT));
                y::ReceiveOptions o;
                o.timeouts.start = 10s;
                const y::Received got = y::receive_file(ch, o);
                if (after == After::Silence)
                    continue; // and never answers again
                ch.put(report(got) + MENU);
            } else if (key == '2') {
                ch.put(std::string(UPLOAD_PROMPT));
                // The count drops with each upload asked for. With failing = 1 the first request
                // sees 1 and fails, the second sees 0 and is served; with failing = 2 both fail.
                // Only the serving thread touches it after construction.
                if (failing_-- > 0) {
                    ch.get(10s); // the receiver's "C"
                    ch.put(std::string(UPLOAD_ERROR) + "The receiver did not take the header.\n\r" + MENU);
                    continue;
                }
                const y::Result r = y::send_file(ch, "UploadedApplicationImage.bin", stored_);
                ch.put((r.ok ? std::string(UPLOAD_DONE) : std::string(UPLOAD_ERROR)) + MENU);
            }
        }
    }
    Bytes stored_;
    int failing_;
    int master_ = -1, slave_ = -1;
    char name_[128] = {};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct ReportCase {
    const char *label;
    std::function<std::string(const y::Received &)> report;
    int status;
    const char *says; // in stderr
};
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of ReportCase;
// without it a failing case would be printed as raw bytes.
void PrintTo(const ReportCase &c, std::ostream *os) { *os << c.label; }

class LoadChecksTheReport : public ::testing::TestWithParam<ReportCase> {};

// The transfer itself succeeds in each case; only what the bootloader says afterwards differs. For
// the 3000 bytes sent, AnotherSize reports 2999 and the loader must end with EXIT_FAILED although
// the receiver took the file.
TEST_P(LoadChecksTheReport, AgainstWhatWasSent)
{
    TempDir dir;
    const Bytes image = ymodem::app_pattern(3000, 4);
    write_file(dir.file("image.bin"), image);
    ScriptedBootloader bl(GetParam().report);
    Process load(loader({"-p", bl.port(), "flash", dir.file("image.bin")}), dir.path(), "load");
    EXPECT_EQ(load.wait(60s), GetParam().status) << load.err();
    EXPECT_NE(load.err().find(GetParam().says), std::string::npos) << load.err();
}

// The labels become part of the test names, so they must be unique and made of letters and digits.
// "Name: image.binx" also shows that the file name is sent without its directory.
INSTANTIATE_TEST_SUITE_P(
    Reports, LoadChecksTheReport,
    ::testing::Values(
        ReportCase{"AsSent", [](const y::Received &r) { return download_report(r.name, static_cast<std::uint32_t>(r.size)); },
                   0, ""},
        ReportCase{"AnotherSize",
                   [](const y::Received &r) { return download_report(r.name, static_cast<std::uint32_t>(r.size - 1)); },
                   EXIT_FAILED, "bootloader: The application image has been programmed successfully! "},
        ReportCase{"AnotherName",
                   [](const y::Received &r) { return download_report(r.name + "x", static_cast<std::uint32_t>(r.size)); },
                   EXIT_FAILED, "Name: image.binx"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(LoadFaults, ASilentLineEndsTheCommandWithinSeconds)
{
    TempDir dir;
    write_file(dir.file("image.bin"), ymodem::app_pattern(256 * 1024, 6));
    ScriptedBootloader bl({}, ScriptedBootloader::After::Silence);
    // The receiver takes the file; then neither the report nor the menu comes.
    const auto t0 = std::chrono::steady_clock::now();
    // The clock started before the transfer, so the 25 s below cover sending 256 KiB as well as
    // giving up on the report.
    Process load(loader({"-p", bl.port(), "flash", dir.file("image.bin")}), dir.path(), "load");
    EXPECT_EQ(load.wait(60s), EXIT_FAILED) << load.err();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 25s) << load.err();
    EXPECT_NE(load.err().find("the bootloader stopped answering"), std::string::npos) << load.err();
}

// The header's wait grows with each 128 KiB the bootloader erases: a 2 MiB
// image on a board that erases six times slower than its model (about 8 s
// in real time for its 11 sectors) passes the header (a 10 s wait), where a
// wait counted per MiB (3 s, and once more after sending the header again)
// would have given up first.
TEST(LoadFaults, TheHeadersWaitCoversASlowEraseOfALargeImage)
{
    TempDir dir;
    write_file(dir.file("image.bin"), ymodem::app_pattern(2u << 20, 4));
    BoardProcess board(dir.path(), dir.file("flash.img"), {"--realtime", "--slow-erase", "6"});
    Process load(loader({"-p", board.port(), "--json", "flash", dir.file("image.bin")}), dir.path(), "load");
    EXPECT_TRUE(load.wait_for("\"phase\":\"transfer\"", 120s)) << load.out();
    load.signal(SIGINT); // the header passed: the transfer itself is not needed
    EXPECT_EQ(load.wait(30s), 130) << load.out();
}

// A failed upload is tried once more, and only once.
TEST(LoadFaults, AFailedUploadIsTriedOnceMore)
{
    const Bytes image = ymodem::app_pattern(5000, 9);
    // One failure is mended by the second try and the dump ends with 0; two use up both tries and
    // it ends with EXIT_FAILED. The notice about trying again is expected both times. Each round
    // needs a new bootloader, since its count of failures is used up.
    for (const int failing : {1, 2}) {
        TempDir dir;
        ScriptedBootloader bl({}, ScriptedBootloader::After::Report, image, failing);
        Process dump(loader({"-p", bl.port(), "dump", "-o", dir.file("back.bin")}), dir.path(), "dump");
        EXPECT_EQ(dump.wait(60s), failing == 1 ? 0 : EXIT_FAILED) << dump.err();
        const std::string said = "bootloader: Error occured while transmitting: The receiver did not take the header.";
        EXPECT_NE(dump.err().find("dump: the upload failed (" + said + "); trying once more\n"), std::string::npos)
            << dump.err();
        if (failing == 1)
            EXPECT_EQ(read_bytes(dir.file("back.bin")), image);
        else
            EXPECT_NE(dump.err().find("kestrel-load: " + said), std::string::npos) << dump.err();
    }
}

// The bootloader keeps 95 characters of a name: a longer one is reported cut.
TEST(LoadFaults, ANameLongerThanTheBootloaderKeepsIsFlashed)
{
    TempDir dir;
    // 96 letters and ".bin" make 100 characters, so the 95 that are kept lose the last "n" and the
    // whole extension. A loader comparing the full name with the report would call this good flash
    // a failure.
    const std::string name = std::string(96, 'n') + ".bin";
    const Bytes image = read_bytes(require_firmware_file("sample-app.bin"));
    write_file(dir.file(name), image);
    BoardProcess board(dir.path(), dir.file("flash.img"));
    Process load(loader({"-p", board.port(), "flash", dir.file(name)}), dir.path(), "load");
    EXPECT_EQ(load.wait(120s), 0) << load.err();
    EXPECT_EQ(first_difference(application_region(dir.file("flash.img")), expected_application_region(image)), "");
}

// More than 256 packets: the block numbers wrap on the way back as well.
TEST(LoadFaults, VerifyAndDumpOfMoreThan256Packets)
{
    TempDir dir;
    // A block number is one byte. In packets of 1024 bytes this image takes 300, so the numbers
    // pass 255, start again at 0 and end at 300 - 256 = 44.
    const Bytes image = ymodem::app_pattern(300 * 1024, 7);
    write_file(dir.file("image.bin"), image);
    BoardProcess board(dir.path(), dir.file("flash.img"));
    Process load(loader({"-p", board.port(), "flash", dir.file("image.bin"), "--verify"}), dir.path(), "load");
    EXPECT_EQ(load.wait(240s), 0) << load.err();
    Process dump(loader({"-p", board.port(), "dump", "-o", dir.file("back.bin")}), dir.path(), "dump");
    EXPECT_EQ(dump.wait(240s), 0) << dump.err();
    // The dump must equal the image in length too: no padding of the last packet and nothing of
    // the region behind the image.
    EXPECT_EQ(read_bytes(dir.file("back.bin")), image);
}

TEST(LoadFaults, TheRegionsSizeIsAcceptedOneByteMoreIsNot)
{
    TempDir dir;
    // 0x003DFFE0 is 4063200, the largest size accepted; the extra byte added below gives the
    // 4063201 in the expected message.
    Bytes image(0x003DFFE0u, 0);
    // This is the top byte of the first little-endian word, the same as in the `b .` of hang.bin
    // above, so the image starts with an ARM branch and not with a zero word.
    image[3] = 0xEA;
    write_file(dir.file("exact.bin"), image);
    image.push_back(0);
    write_file(dir.file("over.bin"), image);
    // /dev/null is no serial port: status 3 says the image itself was taken.
    Process exact(loader({"-p", "/dev/null", "flash", dir.file("exact.bin")}), dir.path(), "exact");
    EXPECT_EQ(exact.wait(60s), EXIT_NO_BOOTLOADER) << exact.err();
    Process over(loader({"-p", "/dev/null", "flash", dir.file("over.bin")}), dir.path(), "over");
    // The port is as unusable as before, yet the status is now 2: the size is checked before the
    // port is tried.
    EXPECT_EQ(over.wait(60s), EXIT_USAGE) << over.err();
    EXPECT_NE(over.err().find("4063201 bytes do not fit"), std::string::npos) << over.err();
}

TEST(LoadFaults, ADumpThatCannotBeWrittenIsRefusedBeforeAnythingIsSent)
{
    TempDir dir;
    SilentPort port;
    Process load(loader({"-p", port.name(), "dump", "-o", "/nonexistent/x.bin"}), dir.path(), "load");
    EXPECT_EQ(load.wait(60s), EXIT_USAGE) << load.err();
    // The directory does not exist, so the reason is the system's text for ENOENT. The silent port
    // then shows that the output path was tried before the bootloader was addressed.
    EXPECT_EQ(load.err(), "kestrel-load: /nonexistent/x.bin: cannot write the image: No such file or directory\n");
    EXPECT_TRUE(port.received_nothing()) << "bytes were sent";
}

// In JSON a file name is the name: UTF-8 as it is (a script opens the file
// by it), a byte that is no UTF-8 escaped so that the line stays valid.
TEST(LoadJson, AFileNameInTheReasonIsKeptAsItIs)
{
    TempDir dir;
    SilentPort port;
    Process load(loader({"-p", port.name(), "--json", "dump", "-o", dir.file("caf\xC3\xA9-\xFF/x.bin")}), dir.path(),
                 "load");
    EXPECT_EQ(load.wait(60s), EXIT_USAGE) << load.err();
    EXPECT_NE(load.out().find("/caf\xC3\xA9-\\u00ff/x.bin: cannot write the image"), std::string::npos) << load.out();
    EXPECT_TRUE(port.received_nothing()) << "bytes were sent";
}

// The flat JSON objects kestrel-load writes, one a line: name -> value (strings unquoted).
std::vector<std::map<std::string, std::string>> json_lines(const std::string &text)
{
    std::vector<std::map<std::string, std::string>> out;
    // Group 1 is the name, group 2 the whole value, and group 3 the inside of a string, unmatched
    // for a number. Escapes stay as written. The last group takes the comma or the closing brace,
    // the brace only at the end of the line. Nested objects, true, false and null do not match and
    // so are reported as not flat.
    const std::regex member(R"RE("([a-z_]+)":("((?:[^"\\]|\\.)*)"|-?[0-9.]+)(,|\}$))RE");
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(line.size() > 2 && line.front() == '{' && line.back() == '}') << line;
        std::map<std::string, std::string> obj;
        std::string rest = line.substr(1);
        std::smatch m;
        // Each match must begin where the last one ended; without match_continuous the search
        // would skip over malformed text. For {"event":"exit","status":0} the first pass takes
        // event and its comma, the second takes status and the brace, and nothing is left.
        while (std::regex_search(rest, m, member, std::regex_constants::match_continuous)) {
            obj[m[1]] = m[3].matched ? m[3].str() : m[2].str();
            // The matches point into `rest`, so the member has to be stored before `rest` is
            // replaced.
            rest = m.suffix();
        }
        EXPECT_EQ(rest, "") << "not a flat JSON object: " << line;
        out.push_back(obj);
    }
    return out;
}

TEST(LoadJson, EventsOfAGoodFlashAndOfARefusedFile)
{
    TempDir dir;
    const Bytes image = read_bytes(require_firmware_file("sample-app.bin"));
    BoardProcess board(dir.path(), dir.file("flash.img"));
    Process load(loader({"-p", board.port(), "--json", "flash", require_firmware_file("sample-app.bin"), "--verify"}),
                 dir.path(), "load");
    EXPECT_EQ(load.wait(120s), 0) << load.err();
    EXPECT_EQ(load.err(), "");
    const auto events = json_lines(load.out());
    std::vector<std::string> phases;
    std::map<std::string, std::string> result, exit;
    double last_time = 0;
    for (const auto &e : events) {
        EXPECT_GE(std::stod(e.at("time")), last_time) << "times in order";
        last_time = std::stod(e.at("time"));
        if (e.at("event") == "phase")
            phases.push_back(e.at("phase"));
        if (e.at("event") == "result")
            result = e;
        if (e.at("event") == "exit")
            exit = e;
    }
    // The phases are compared as a sequence: a missing, repeated or reordered one fails. "verify"
    // is there because of --verify.
    EXPECT_EQ(phases, (std::vector<std::string>{"connect", "menu", "header", "transfer", "report", "verify"}));
    // operator[] gives an empty string when the event or member never came, so the comparison
    // fails cleanly where at() would throw.
    EXPECT_EQ(result["bytes"], std::to_string(image.size()));
    EXPECT_EQ(result["port"], board.port());
    EXPECT_EQ(exit["status"], "0");
    EXPECT_EQ(events.back().at("event"), "exit");

    Process refused(loader({"-p", board.port(), "--json", "flash", require_firmware_file("kestrel.bin")}), dir.path(),
                    "refused");
    EXPECT_EQ(refused.wait(60s), EXIT_USAGE);
    const auto one = json_lines(refused.out());
    // A single event means that the file was refused before the first phase was announced. ASSERT
    // is needed here because one[0] is used below.
    ASSERT_EQ(one.size(), 1u) << refused.out();
    EXPECT_EQ(one[0].at("event"), "exit");
    EXPECT_EQ(one[0].at("status"), "2");
    EXPECT_NE(one[0].at("reason").find("a bootloader image"), std::string::npos);
    EXPECT_EQ(refused.err(), "");
}

// `ports` in JSON lists what the text lists, one object a port, then the exit.
TEST(LoadJson, PortsAreListedAsObjects)
{
    TempDir dir;
    // Not the boards other tests run meanwhile: they come and go between the two listings.
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    Process text(loader({"ports"}), dir.path(), "text");
    ASSERT_EQ(text.wait(60s), 0) << text.err();
    std::vector<std::string> names;
    const std::string out = text.out();
    for (std::size_t at = 0; at < out.size(); at = out.find('\n', at) + 1)
        names.push_back(out.substr(at, out.find(' ', at) - at));

    Process json(loader({"--json", "ports"}), dir.path(), "json");
    ASSERT_EQ(json.wait(60s), 0) << json.err();
    EXPECT_EQ(json.err(), "");
    const auto events = json_lines(json.out());
    ASSERT_FALSE(events.empty());
    std::vector<std::string> listed;
    for (std::size_t k = 0; k + 1 < events.size(); ++k) {
        EXPECT_EQ(events[k].at("event"), "port");
        listed.push_back(events[k].at("port"));
    }
    EXPECT_EQ(listed, names);
    EXPECT_EQ(events.back().at("event"), "exit");
    EXPECT_EQ(events.back().at("status"), "0");
}

} // namespace

namespace {

// A damaged line (the board's --line-faults: bytes dropped, changed and
// inserted both ways): the loader ends in bounded time, and never with
// status 0 unless the flash holds the image.
class LoadOnAFaultyLine : public ::testing::TestWithParam<int> {};

TEST_P(LoadOnAFaultyLine, NeverReportsAWrongImageAsDone)
{
    TempDir dir;
    // At 0.002% a byte, the 65536 bytes meet on average about 1.3 faults of each kind on the way
    // out, so some runs need repeats and some may fail.
    const Bytes image = ymodem::app_pattern(64 * 1024, static_cast<std::uint32_t>(GetParam()));
    write_file(dir.file("image.bin"), image);
    BoardProcess board(dir.path(), dir.file("flash.img"),
                       {"--line-faults", "drop=0.002%,change=0.002%,insert=0.002%,seed=" + std::to_string(GetParam())});
    const auto t0 = std::chrono::steady_clock::now();
    Process load(loader({"-p", board.port(), "flash", dir.file("image.bin"), "--verify"}), dir.path(), "load");
    const std::optional<int> status = load.wait(120s);
    // The value is read below, so a loader that never ended has to stop the test here.
    ASSERT_TRUE(status) << "no end within 120 s";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
    // Both outcomes are allowed, since the faults may be too many to overcome. What is not allowed
    // is success with a flash that differs, which is checked next; after a failure the flash may
    // hold anything.
    EXPECT_TRUE(*status == 0 || *status == EXIT_FAILED) << *status << load.err();
    if (*status == 0) {
        EXPECT_EQ(first_difference(application_region(dir.file("flash.img")), expected_application_region(image)), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, LoadOnAFaultyLine, ::testing::Values(1, 2, 3, 4));

} // namespace
