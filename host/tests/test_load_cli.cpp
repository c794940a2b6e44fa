// kestrel-load against the real firmware on kestrel-board's pty: flash,
// verify, run and dump, files refused before anything is sent, failures
// with their exit statuses, and two boards at once.
#include "load_support.hpp"

#include <pty.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

namespace {

using namespace kestrel::test;
using namespace std::chrono_literals;
using ymodem::Bytes;
namespace fs = std::filesystem;

// The loader's exit statuses as the cases below pin them: 2 when the command line or the file is
// refused, 3 when the port cannot be had or no bootloader answers, 4 when the work fails after the
// bootloader was reached. An interrupt gives 130, written out in the tables.
constexpr int EXIT_USAGE = 2, EXIT_NO_BOOTLOADER = 3, EXIT_FAILED = 4;

// One input for the flash test. Whatever container `file` is, the flash must end up holding the
// same plain image, so the expected bytes do not depend on the format.
struct FlashCase {
    const char *label;
    const char *file; // a firmware-build file, or nullptr for a random image
    bool runs;        // the sample application: --run shows its greeting
    // Used twice: as objcopy's -O argument and as the suffix of the converted file, so "ihex"
    // gives sample.ihex.
    const char *objcopy = nullptr; // convert `file` to this objcopy format first
};
void PrintTo(const FlashCase &c, std::ostream *os) { *os << c.label; }

class LoadFlash : public ::testing::TestWithParam<FlashCase> {};

// Flashes one file with --verify and checks three things: the exit status, the result line, and
// the flash file itself. The last does not rely on the loader's own read-back.
TEST_P(LoadFlash, FlashVerifyAndRunLeaveExactlyTheImageAndTheStatusBlock)
{
    const FlashCase &c = GetParam();
    TempDir dir;
    std::string file = dir.file("random.bin");
    Bytes image;
    if (c.file) {
        file = require_firmware_file(c.file);
        if (c.objcopy) {
            // What other toolchains hand over: the sample as Intel HEX or S-record.
            file = dir.file(std::string("sample.") + c.objcopy);
            // The single quotes keep a path with spaces as one argument when the shell splits the
            // command.
            const std::string cmd = std::string("arm-none-eabi-objcopy -O ") + c.objcopy + " '" +
                                    require_firmware_file(c.file) + "' '" + file + "'";
            // A missing or failing objcopy ends the case here, before a loader error could hide
            // the reason.
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
        // ELF, HEX and S-record inputs are all held against the plain binary of the same sample,
        // which shows that the loader unpacked the container and did not store it as it was.
        image = read_bytes(require_firmware_file("sample-app.bin"));
    } else {
        image = ymodem::app_pattern(200 * 1024, 11);
        write_file(file, image);
    }
    // The board comes first because its port name goes into the loader's arguments.
    BoardProcess board(dir.path(), dir.file("flash.img"));
    std::vector<std::string> args = {"-p", board.port(), "flash", file, "--verify"};
    if (c.runs)
        args.push_back("--run");
    Process load(loader(args), dir.path(), "load");
    if (c.runs) {
        // The application's output is passed through until the user quits.
        EXPECT_TRUE(load.wait_for(APP_GREETING, 240s)) << load.out() << load.err();
        // The signal is sent only after the greeting was waited for, so it lands in the
        // pass-through phase and not in the transfer.
        load.signal(SIGINT);
    }
    // Zero is expected even in the cases that were interrupted: leaving a plain pass-through by
    // SIGINT counts as a normal end.
    EXPECT_EQ(load.wait(240s), 0) << load.out() << load.err();
    // The byte count must be exact, while times and rate are left open. For the 200 KiB image,
    // "flash: ok 204800 bytes in 18.3 s (11,191 B/s), verified in 19.0 s" would match.
    const std::regex result("flash: ok " + std::to_string(image.size()) +
                            " bytes in [0-9]+\\.[0-9] s \\([0-9,]+ B/s\\), verified in "
                            "[0-9]+\\.[0-9] s\n");
    // A search and not a full match, because with --run the application's output shares stdout
    // with this line.
    EXPECT_TRUE(std::regex_search(load.out(), result)) << load.out();
    // The board is still running here, so the comparison also needs the programmed bytes to have
    // reached the flash file already.
    EXPECT_EQ(first_difference(application_region(dir.file("flash.img")), expected_application_region(image)), "");
}

// The HEX and S-record cases name the ELF as their file because objcopy converts from it. Only the
// two cases with `runs` set pass --run and need the SIGINT to end.
INSTANTIATE_TEST_SUITE_P(Files, LoadFlash,
                         ::testing::Values(FlashCase{"SampleBin", "sample-app.bin", true},
                                           FlashCase{"SampleElf", "sample-app.elf", true},
                                           FlashCase{"SampleHex", "sample-app.elf", false, "ihex"},
                                           FlashCase{"SampleSRecord", "sample-app.elf", false, "srec"},
                                           FlashCase{"Random200KiB", nullptr, false}),
                         [](const auto &info) { return std::string(info.param.label); });

// An ELF file with two loadable segments far apart: the gap goes to flash
// as erased bytes, by the segments' load addresses.
TEST(LoadCli, ElfSegmentsAreJoinedByErasedFill)
{
    TempDir dir;
    const std::string elf = dir.file("two.elf");
    assemble_elf("b .\n.word 0x11111111\n.section .data\n.word 0x22222222\n", elf, APP_ADDR);
    const kestrel::board::ElfImage parts = kestrel::board::ElfImage::load(elf);
    // An assertion and not an expectation, since segment 1 is read on the next line.
    ASSERT_EQ(parts.segments().size(), 2u);
    const auto &data = parts.segments()[1];
    // The first segment's content is 8 bytes, so a distance above 0x100 leaves more than 248 bytes
    // of gap to check. It also keeps the subtractions below from going under zero.
    ASSERT_GT(data.load_address, APP_ADDR + 0x100) << "the segments are apart";
    // The image runs from APP_ADDR to the end of the second segment, with every byte erased until
    // something is copied over it. Four data bytes loaded at APP_ADDR + 0x1000 would make it
    // 0x1004 bytes long.
    Bytes image(data.load_address + data.bytes.size() - APP_ADDR, 0xFF);
    // Both words are little-endian. The branch to itself is 0xEAFFFFFE: its offset of -2 words
    // cancels the 8 bytes by which the ARM program counter runs ahead.
    const Bytes head = {0xFE, 0xFF, 0xFF, 0xEA, 0x11, 0x11, 0x11, 0x11}; // b . ; .word
    std::copy(head.begin(), head.end(), image.begin());
    // Placed by load address relative to APP_ADDR, the same rule the loader has to follow for the
    // gap to come out right.
    std::copy(data.bytes.begin(), data.bytes.end(), image.begin() + (data.load_address - APP_ADDR));
    BoardProcess board(dir.path(), dir.file("flash.img"));
    Process load(loader({"-p", board.port(), "flash", elf, "--verify"}), dir.path(), "load");
    EXPECT_EQ(load.wait(240s), 0) << load.err();
    EXPECT_EQ(first_difference(application_region(dir.file("flash.img")), expected_application_region(image)), "");
}

// The board stays in the menu between the two runs: the second finds it
// there by one Enter.
TEST(LoadCli, DumpGivesTheStoredImageAndVersionTheBootloadersText)
{
    TempDir dir;
    const Bytes image = read_bytes(require_firmware_file("sample-app.bin"));
    // The application is put in the flash by the board itself, so the dump is tested without a
    // download by the loader before it.
    BoardProcess board(dir.path(), dir.file("flash.img"), {"--app", require_firmware_file("sample-app.bin")});
    Process dump(loader({"-p", board.port(), "dump", "-o", dir.file("back.bin")}), dir.path(), "dump");
    EXPECT_EQ(dump.wait(240s), 0) << dump.out() << dump.err();
    // Whole-file equality: the dump has to stop at the stored image's length and may not add
    // erased bytes from the rest of the region.
    EXPECT_EQ(read_bytes(dir.file("back.bin")), image);
    EXPECT_NE(dump.out().find("dump: ok " + std::to_string(image.size()) + " bytes"), std::string::npos) << dump.out();

    // Started only after the dump has ended, because a loader holds the port locked while it runs.
    Process version(loader({"-p", board.port(), "version"}), dir.path(), "version");
    EXPECT_EQ(version.wait(120s), 0) << version.err();
    EXPECT_EQ(version.out(), "version: V1.0\n");
}

// `run --run-for` ends by itself: with the stored application's output, or
// with the bootloader's reason when there is nothing to start.
struct RunCase {
    const char *label;
    bool with_app;
    int status;
    const char *out; // in stdout
    const char *err; // in stderr
};
void PrintTo(const RunCase &c, std::ostream *os) { *os << c.label; }

class LoadRun : public ::testing::TestWithParam<RunCase> {};

// No signal is sent here, unlike in the flash test: --run-for alone must end the pass-through
// after 5 s. The 120 s limit covers start-up and reaching the bootloader as well.
TEST_P(LoadRun, EndsAfterRunFor)
{
    const RunCase &c = GetParam();
    TempDir dir;
    std::vector<std::string> extra;
    // Without --app the new flash file holds no application, which is the state the Erased case
    // needs.
    if (c.with_app)
        extra = {"--app", require_firmware_file("sample-app.bin")};
    BoardProcess board(dir.path(), dir.file("flash.img"), extra);
    Process load(loader({"-p", board.port(), "run", "--run-for", "5"}), dir.path(), "load");
    EXPECT_EQ(load.wait(120s), c.status) << load.out() << load.err();
    EXPECT_NE(load.out().find(c.out), std::string::npos) << load.out();
    EXPECT_NE(load.err().find(c.err), std::string::npos) << load.err();
}

// The Erased case expects status 4 and not 3, because the bootloader did answer and gave the
// reason itself.
INSTANTIATE_TEST_SUITE_P(
    Regions, LoadRun,
    ::testing::Values(RunCase{"StoredApplication", true, 0, APP_GREETING, ""},
                      RunCase{"Erased", false, EXIT_FAILED, "",
                              "kestrel-load: bootloader: No application to start: the application region is erased.\n"}),
    [](const auto &info) { return std::string(info.param.label); });

struct RefusalCase {
    const char *label;
    const char *file;   // in the test's directory, or a firmware-build file when starting with '@'
    Bytes contents;     // written when not empty or when `create`
    bool create;
    const char *reason; // in the one-line message
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.label; }

class LoadRefuses : public ::testing::TestWithParam<RefusalCase> {};

// The port has a listener but no board behind it, so the test can see whether the loader wrote
// anything before it refused the file.
TEST_P(LoadRefuses, BeforeAnythingIsSent)
{
    const RefusalCase &c = GetParam();
    TempDir dir;
    // The '@' is only a marker, and c.file + 1 steps over it: "@kestrel.elf" asks for the firmware
    // file kestrel.elf.
    std::string file = c.file[0] == '@' ? require_firmware_file(c.file + 1) : dir.file(c.file);
    // `create` alone decides whether a file is written. The Empty case sets it to get a file of
    // zero length, and the Missing case clears it so that no file exists.
    if (c.create)
        write_file(file, c.contents);
    SilentPort port;
    Process load(loader({"-p", port.name(), "flash", file}), dir.path(), "load");
    EXPECT_EQ(load.wait(60s), EXIT_USAGE) << load.err();
    const std::string err = load.err();
    // Exactly one newline: a refused file gets a single line, without the "Try kestrel-load
    // --help" line that a wrong command line adds.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    // Looked at after the loader has exited, so nothing can still be sent after the check.
    EXPECT_TRUE(port.received_nothing()) << "bytes were sent";
}

// The TooLarge image is 4,063,201 bytes. Counted from APP_ADDR, it would end one byte past 4 MiB,
// so the case sits right at the edge. FirstWordErased has real bytes after its four 0xFF, which
// shows that the first word alone is enough for a refusal.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadRefuses,
    ::testing::Values(RefusalCase{"TheBootloader", "@kestrel.elf", {}, false, "a bootloader image"},
                      RefusalCase{"TooLarge", "big.bin", Bytes(0x003DFFE1u, 0x11), true, "do not fit"},
                      RefusalCase{"Empty", "empty.bin", {}, true, "empty"},
                      RefusalCase{"Missing", "missing.bin", {}, false, "No such file"},
                      RefusalCase{"FirstWordErased", "erased.bin", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 2}, true,
                                  "first word"}),
    [](const auto &info) { return std::string(info.param.label); });

// Covers a path that does not exist, a device that is no terminal, a bare name that is looked up
// under /dev, and a directory. All four must give status 3 with the exact message.
TEST(LoadCli, APortThatCannotBeOpenedHasItsOwnStatus)
{
    TempDir dir;
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/kestrel-no-such-port", "kestrel-load: /dev/kestrel-no-such-port: No such file or directory\n"},
        {"/dev/null", "kestrel-load: /dev/null: not a serial port\n"},
        {"kestrel-no-such-port", "kestrel-load: /dev/kestrel-no-such-port: No such file or directory\n"}, // as `ports` names them
        {dir.path(), "kestrel-load: " + dir.path() + ": not a serial port\n"}};
    for (const auto &[port, message] : cases) {
        Process load(loader({"-p", port, "version"}), dir.path(), "load");
        EXPECT_EQ(load.wait(60s), EXIT_NO_BOOTLOADER) << load.err();
        EXPECT_EQ(load.err(), message);
    }
}

TEST(LoadCli, NoBootloaderAnsweringEndsAfterTheWait)
{
    TempDir dir;
    SilentPort port;
    // The loader's own limit of 1 s has to end it. The 60 s below only keep a hanging loader from
    // blocking the test run.
    Process load(loader({"-p", port.name(), "--wait", "1", "version"}), dir.path(), "load");
    EXPECT_EQ(load.wait(60s), EXIT_NO_BOOTLOADER) << load.err();
    EXPECT_EQ(load.err(), "kestrel-load: no bootloader answered on " + port.name() + " within 1 s: reset the board\n");
}

TEST(LoadCli, AFailedDownloadCarriesTheBootloadersText)
{
    TempDir dir;
    BoardProcess board(dir.path(), dir.file("flash.img"), {"--fail-program", "2"});
    Process load(loader({"-p", board.port(), "flash", require_firmware_file("sample-app.bin")}), dir.path(), "load");
    // Status 4 and not 3: the bootloader was found, and the download failed afterwards.
    EXPECT_EQ(load.wait(240s), EXIT_FAILED) << load.err();
    EXPECT_NE(load.err().find("bootloader: Failed to receive the file!"), std::string::npos) << load.err();
    // The text stops before the digits, so the test does not depend on which address the failure
    // hits.
    EXPECT_NE(load.err().find("Flash programming failed at 0x"), std::string::npos) << load.err();
    EXPECT_EQ(load.out(), "");
}

// Mid-transfer ends: the board dies (the loader must not hang), or the user
// interrupts (the board's receiver is cancelled and its menu comes back).
struct CutCase {
    const char *label;
    bool kill_board;
    int status;
    const char *message;
};
void PrintTo(const CutCase &c, std::ostream *os) { *os << c.label; }

class LoadCut : public ::testing::TestWithParam<CutCase> {};

// Cuts a running download from either end. Both cases wait for the same progress mark, so the cut
// falls at a known point of the transfer.
TEST_P(LoadCut, MidTransfer)
{
    const CutCase &c = GetParam();
    TempDir dir;
    write_file(dir.file("image.bin"), ymodem::app_pattern(200 * 1024, 5));
    // At the line's real pace the transfer takes about 20 s: time enough to
    // cut it in the middle.
    BoardProcess board(dir.path(), dir.file("flash.img"), {"--line", "paced", "--realtime"});
    Process load(loader({"-p", board.port(), "flash", dir.file("image.bin")}), dir.path(), "load");
    // 20480 is a tenth of the 204800 bytes, so nine tenths are still to come when the signal is
    // sent. The text must match a progress step exactly; 20480 is 20 blocks of 1024.
    ASSERT_TRUE(load.wait_for("flash 20480/", 240s, true)) << load.err();
    // SIGKILL gives the board no chance to say goodbye, so the loader has to notice the loss from
    // the line alone.
    if (c.kill_board)
        board.process().signal(SIGKILL);
    else
        load.signal(SIGINT);
    EXPECT_EQ(load.wait(120s), c.status) << load.err();
    EXPECT_NE(load.err().find(c.message), std::string::npos) << load.err();
    // Only the interrupted case still has a board to ask. A second loader that gets the version
    // proves that the receiver was cancelled and the menu is listening again.
    if (!c.kill_board) {
        Process version(loader({"-p", board.port(), "version"}), dir.path(), "version");
        EXPECT_EQ(version.wait(120s), 0) << version.err();
        EXPECT_EQ(version.out(), "version: V1.0\n");
    }
}

// 130 is the shell's convention for an end by SIGINT, 128 + 2.
INSTANTIATE_TEST_SUITE_P(Ends, LoadCut,
                         ::testing::Values(CutCase{"BoardKilled", true, EXIT_FAILED, "the line was lost"},
                                           CutCase{"Interrupted", false, 130, "kestrel-load: interrupted"}),
                         [](const auto &info) { return std::string(info.param.label); });

// One loader process drives both boards. Each has its own flash file, so a mix-up between the
// ports or a board left out shows in the comparisons at the end.
TEST(LoadCli, TwoBoardsAtOnce)
{
    TempDir dir;
    const Bytes image = read_bytes(require_firmware_file("sample-app.bin"));
    BoardProcess a(dir.path(), dir.file("a.img"), {}, "board-a");
    BoardProcess b(dir.path(), dir.file("b.img"), {}, "board-b");
    Process load(loader({"-p", a.port(), "-p", b.port(), "flash", require_firmware_file("sample-app.bin"), "--verify"}),
                 dir.path(), "load");
    EXPECT_EQ(load.wait(240s), 0) << load.out() << load.err();
    const std::string out = load.out();
    for (const std::string &port : {a.port(), b.port()}) {
        // With several ports each result line carries its port as a prefix, which the single-port
        // runs do not have.
        EXPECT_NE(out.find(port + ": flash: ok " + std::to_string(image.size()) + " bytes"), std::string::npos) << out;
        // The summary row is port, status and result, padded with spaces. The leading newline ties
        // the match to the start of a line.
        const std::regex row("\n" + port + " +0 +flash: ok ");
        EXPECT_TRUE(std::regex_search(out, row)) << "summary row for " << port << ":\n" << out;
    }
    EXPECT_EQ(first_difference(application_region(dir.file("a.img")), expected_application_region(image)), "");
    EXPECT_EQ(first_difference(application_region(dir.file("b.img")), expected_application_region(image)), "");
}

struct UsageCase {
    const char *label;
    std::vector<std::string> args;
    std::string says; // the first line, after "kestrel-load: "
};
void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.label; }

class LoadUsage : public ::testing::TestWithParam<UsageCase> {};

// Compares the whole of stderr, so any extra line or changed wording fails the case.
TEST_P(LoadUsage, IsRefusedWithItsStatus)
{
    TempDir dir;
    Process load(loader(GetParam().args), dir.path(), "load");
    EXPECT_EQ(load.wait(60s), EXIT_USAGE) << load.err();
    EXPECT_EQ(load.err(), "kestrel-load: " + GetParam().says + "\nTry kestrel-load --help\n");
}

// As a port, /dev/null would be refused with status 3. Getting 2 here shows that the command line
// is checked before that failure is reported. The last case uses two spellings that resolve to one
// device, so comparing the names as text would not be enough to find it.
INSTANTIATE_TEST_SUITE_P(
    Lines, LoadUsage,
    ::testing::Values(
        UsageCase{"NoCommand", {"-p", "/dev/null"}, "no command given (ports, flash, dump, run or version)"},
        UsageCase{"UnknownCommand", {"-p", "/dev/null", "erase"},
                  "unknown command 'erase' (commands: ports, flash, dump, run, version)"},
        UsageCase{"UnknownOption", {"--frob"}, "unknown option --frob"},
        UsageCase{"ArgumentTooMany", {"-p", "/dev/null", "flash", "a.bin", "b.bin"},
                  "unexpected argument 'b.bin' for flash"},
        UsageCase{"FlashWithoutFile", {"-p", "/dev/null", "flash"}, "FILE is required"},
        UsageCase{"RunForWithoutRun", {"-p", "/dev/null", "flash", "x.bin", "--run-for", "1"}, "--run-for: needs --run"},
        UsageCase{"ExpectWithoutRun", {"-p", "/dev/null", "flash", "x.bin", "--expect", "hi"},
                  "--expect, --expect-regex, --fail and --timeout: need --run"},
        UsageCase{"DumpWithoutOutput", {"-p", "/dev/null", "dump"}, "--output is required"},
        UsageCase{"SamePortTwice", {"-p", "/dev/null", "-p", "/dev/null", "version"}, "/dev/null is given twice"},
        UsageCase{"OnePortUnderTwoNames", {"-p", "/dev/null", "-p", "/dev/../dev/null", "version"},
                  "/dev/null and /dev/../dev/null are the same port"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(LoadCli, PortsListsDevicePaths)
{
    TempDir dir;
    // Set in the test process, so the loader started below inherits it. The 1 replaces a value
    // that is already there.
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1); // not the boards other tests run
    Process ports(loader({"ports"}), dir.path(), "ports");
    EXPECT_EQ(ports.wait(60s), 0) << ports.err();
    const std::string out = ports.out();
    // `at` steps from line start to line start: for "/dev/a\n/dev/b\n" it takes 0 and 7, then ends
    // at 14, the length. A machine without ports gives no lines and passes.
    for (std::size_t at = 0; at < out.size(); at = out.find('\n', at) + 1)
        EXPECT_EQ(out.compare(at, 5, "/dev/"), 0) << out;
}

// Boards on a pty and on a socket announce themselves: `ports` lists each by
// the name -p takes, with its flash file (or a temporary one), and -p works
// with it. A board killed without cleaning up leaves its file behind: the
// next listing leaves it out and removes the file.
TEST(LoadCli, PortsListsTheVirtualBoardsRunningHere)
{
    TempDir dir;
    // This has to come before the boards start: they and the loader must inherit the same
    // directory, because the boards leave their announcement files there for `ports` to read.
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1); // only this test's boards
    BoardProcess on_pty(dir.path(), dir.file("a.img"), {}, "board-a");
    const std::string socket = "unix:" + dir.file("b.sock");
    Process on_socket({KESTREL_BOARD_EXE, "--firmware", require_firmware_file("kestrel.elf"), "--serial", socket,
                       "--max-instructions", "60000000000"},
                      dir.path(), "board-b");
    // The line shows that the board has its socket open, so the listing below is not taken too
    // early.
    ASSERT_TRUE(on_socket.wait_for("serial: " + socket + "\n", 60s, true)) << on_socket.err();

    Process ports(loader({"ports"}), dir.path(), "ports");
    ASSERT_EQ(ports.wait(60s), 0) << ports.err();
    const std::string listed = ports.out();
    // Any number of spaces may follow the name, since the column is padded to the longest port.
    // The start-of-line group keeps the name from matching inside another one.
    EXPECT_TRUE(std::regex_search(listed, std::regex("(^|\n)" + on_pty.port() + " +Kestrel virtual board, flash " +
                                                     dir.file("a.img") + " *\n")))
        << listed;
    EXPECT_TRUE(has(listed, socket + " Kestrel virtual board, flash temporary")) << listed;
    Process json(loader({"--json", "ports"}), dir.path(), "json");
    ASSERT_EQ(json.wait(60s), 0) << json.err();
    EXPECT_TRUE(has(json.out(), "\"port\":\"" + socket + "\",\"description\":\"Kestrel virtual board, flash temporary\"}"))
        << json.out();

    // The trailing space matters: without it /dev/pts/1 would also be found in a row for
    // /dev/pts/12.
    const std::size_t row = listed.find(on_pty.port() + " ");
    ASSERT_NE(row, std::string::npos);
    // The port is cut out of the listing itself, not taken from the board object, so what `ports`
    // prints is proved usable for -p.
    Process version(loader({"-p", listed.substr(row, on_pty.port().size()), "version"}), dir.path(), "version");
    EXPECT_EQ(version.wait(120s), 0) << version.err();

    // The announcement file is named after the board's process id, which ties it to this one
    // board.
    const std::string left = dir.file("kestrel/board-" + std::to_string(on_pty.process().pid()));
    ASSERT_TRUE(fs::exists(left));
    on_pty.process().signal(SIGKILL);
    // Waiting for the end first makes sure that the file is checked after the process has gone.
    on_pty.process().wait(30s);
    EXPECT_TRUE(fs::exists(left)) << "a killed board cleans nothing up";
    Process again(loader({"ports"}), dir.path(), "again");
    ASSERT_EQ(again.wait(60s), 0) << again.err();
    EXPECT_FALSE(has(again.out(), on_pty.port() + " ")) << again.out();
    EXPECT_TRUE(has(again.out(), socket + " ")) << again.out();
    // It was `ports` that removed the file: it was still there after the kill and is gone after
    // the listing.
    EXPECT_FALSE(fs::exists(left));
    // SIGTERM, unlike SIGKILL, can be handled, so this board gets to remove its own file.
    on_socket.signal(SIGTERM);
    // An assertion, because looking for the file means nothing while the board may still be
    // running.
    ASSERT_TRUE(on_socket.wait(30s)) << on_socket.err();
    EXPECT_FALSE(fs::exists(dir.file("kestrel/board-" + std::to_string(on_socket.pid())))) << "removed at exit";
}

// A board that answers and one that does not, in both orders: each gets its
// own row, and the exit status is the worse one.
TEST(LoadCli, SeveralBoardsEndWithTheHighestStatus)
{
    TempDir dir;
    BoardProcess good(dir.path(), dir.file("a.img"));
    SilentPort silent;
    // Both orders are run so that a loader returning just the first or the last board's status
    // would fail one of them: the statuses are 0 and 3, and 3 must win each time.
    for (const bool silent_first : {false, true}) {
        std::vector<std::string> args = {"-p", good.port(), "-p", silent.name(), "--wait", "2", "version"};
        // Indexes 1 and 3 are the two port names; the -p options before them stay in place.
        if (silent_first)
            std::swap(args[1], args[3]);
        Process load(loader(args), dir.path(), silent_first ? "load-b" : "load-a");
        EXPECT_EQ(load.wait(120s), EXIT_NO_BOOTLOADER) << silent_first << load.err();
        const std::string out = load.out();
        EXPECT_TRUE(std::regex_search(out, std::regex("\n" + good.port() + " +0 +version: V1.0\n"))) << out;
        EXPECT_TRUE(std::regex_search(out, std::regex("\n" + silent.name() + " +3 +no bootloader answered"))) << out;
        // Messages on stderr carry the port too, so the reader can tell which board failed.
        EXPECT_NE(load.err().find(silent.name() + ": kestrel-load: no bootloader answered"), std::string::npos)
            << load.err();
    }
}

} // namespace

namespace {

// Whether another program holds the lock on `port` (as picocom takes it).
bool locked(const std::string &port)
{
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal, and O_NONBLOCK
    // keeps the open from waiting for a carrier.
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    // LOCK_NB makes flock return at once. EWOULDBLOCK alone means that someone else holds the
    // lock; other errors count as not held. errno is read only after a failure, where it is valid.
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    // Closing also drops the lock if the probe just took it, so asking does not keep the port from
    // others.
    close(fd);
    return held;
}

// Checks the lock from both sides: the loader respects another program's lock, and then takes one
// that a second loader respects.
TEST(LoadCli, APortAnotherProgramHoldsIsRefusedAtOnce)
{
    TempDir dir;
    BoardProcess board(dir.path(), dir.file("flash.img"));
    {
        // In its own session: picocom signals its whole process group as it leaves.
        Process picocom({"setsid", "picocom", "-q", "-x", "60000", "-b", "115200", board.port()}, dir.path(), "picocom");
        // picocom takes the lock some time after it starts, so the test polls for it. Starting the
        // loader earlier could let it win the port.
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!locked(board.port()) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(locked(board.port())) << picocom.err();
        Process load(loader({"-p", board.port(), "--wait", "20", "version"}), dir.path(), "load");
        // The limit is below the loader's own --wait of 20 s on purpose: a loader that kept trying
        // until its wait ran out would miss the 15 s and fail.
        EXPECT_EQ(load.wait(15s), EXIT_NO_BOOTLOADER) << "not refused at once: " << load.err();
        EXPECT_EQ(load.err(), "kestrel-load: " + board.port() + " is in use by another program\n");
        picocom.signal(SIGTERM);
        // picocom must be gone before the next loader starts, or that one would be refused as
        // well.
        picocom.wait(30s);
    }
    // Once picocom has gone, the port is ours, and the loader holds it in turn.
    Process load(loader({"-p", board.port(), "run", "--run-for", "30"}), dir.path(), "load2");
    const auto end = std::chrono::steady_clock::now() + 60s;
    // The loop also ends when the loader exits early, so a failed start is reported at once and
    // not after a minute.
    while (!locked(board.port()) && !load.poll() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(locked(board.port())) << load.err();
    // A second loader does not get it while the first holds it.
    Process second(loader({"-p", board.port(), "version"}), dir.path(), "load3");
    EXPECT_EQ(second.wait(15s), EXIT_NO_BOOTLOADER) << second.err();
    EXPECT_EQ(second.err(), "kestrel-load: " + board.port() + " is in use by another program\n");
    // Ends the loader early; otherwise it would hold the port for the rest of its 30 s run.
    load.signal(SIGINT);
    load.wait(60s);
}

// Ctrl-C at a point of a command: the loader ends at once with its status
// and message, and the port is free again. `stop_board` first stops the
// board (SIGSTOP), so that the line answers nothing while the loader waits
// (from the start with `silent`).
struct InterruptCase {
    const char *label;
    std::vector<std::string> args; // after -p PORT --json
    const char *at;                // the JSON text to wait for in stdout
    bool stop_board;
    bool silent;
    int status;
    const char *message; // in the exit event's reason
};
void PrintTo(const InterruptCase &c, std::ostream *os) { *os << c.label; }

class LoadInterrupted : public ::testing::TestWithParam<InterruptCase> {};

// Waits for a given event in the JSON output, sends SIGINT, and then checks the status, both
// closing events and the lock on the port.
TEST_P(LoadInterrupted, EndsAtOnceAndReleasesThePort)
{
    const InterruptCase &c = GetParam();
    TempDir dir;
    write_file(dir.file("image.bin"), ymodem::app_pattern(48 * 1024, 3));
    // At the line's real pace the image takes about 4 s each way.
    BoardProcess board(dir.path(), dir.file("flash.img"),
                       {"--line", "paced", "--realtime", "--app", require_firmware_file("sample-app.elf")});
    // Stopped before the loader starts, so the loader gets no answer at all from the board. The
    // port still exists, since a stopped process keeps its files open.
    if (c.silent)
        board.process().signal(SIGSTOP);
    std::vector<std::string> args = {"-p", board.port(), "--json"};
    // The table is built before the temporary directory exists, so it holds the word IMAGE, and
    // the real path is put in here.
    for (const std::string &a : c.args)
        args.push_back(a == "IMAGE" ? dir.file("image.bin") : a);
    Process load(loader(args), dir.path(), "load");
    ASSERT_TRUE(load.wait_for(c.at, 120s)) << load.out() << load.err();
    if (c.stop_board) {
        board.process().signal(SIGSTOP);
        // Bytes the board sent before it stopped can still arrive and be read in this time, so the
        // signal meets a loader that is waiting on a quiet line.
        std::this_thread::sleep_for(300ms);
    }
    const auto sent = std::chrono::steady_clock::now();
    load.signal(SIGINT);
    // The 5 s are what "at once" means here. They are far below the 60 s and 600 s limits in the
    // table, so a loader that sat out its own timeout would fail.
    const std::optional<int> status = load.wait(5s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    // Resumed before the checks, because a stopped process does not act on signals such as SIGTERM
    // until it is continued.
    if (c.stop_board || c.silent)
        board.process().signal(SIGCONT);
    EXPECT_EQ(status, c.status) << "after " << took << " s: " << load.out();
    const std::string out = load.out();
    // The board's own end event carries the real status too.
    EXPECT_NE(out.find("\"event\":\"end\",\"port\":\"" + board.port() + "\""), std::string::npos) << out;
    // [^\n]* keeps the match inside one JSON line, so the status has to belong to the end event
    // and not to a later one.
    EXPECT_TRUE(std::regex_search(out, std::regex("\"event\":\"end\",[^\n]*\"status\":" + std::to_string(c.status) + ",")))
        << out;
    const auto exit = out.find("{\"event\":\"exit\"");
    ASSERT_NE(exit, std::string::npos) << out;
    // The search starts at the exit event: the same reason in an earlier event does not count.
    EXPECT_NE(out.find(c.message, exit), std::string::npos) << out.substr(exit);
    EXPECT_FALSE(locked(board.port())) << "the port is still held";
}

// A plain `run` has nothing left to prove, so its interrupt gives 0. With an expectation still
// open the same signal gives 130, and the reason names what was not met.
INSTANTIATE_TEST_SUITE_P(
    Points, LoadInterrupted,
    ::testing::Values(
        InterruptCase{"WhileWaitingForTheBootloader", {"--wait", "60", "version"}, "\"event\":\"waiting\"", false,
                      true, 130, "\"reason\":\"interrupted\""},
        InterruptCase{"FlashBeforeTheHeader", {"flash", "IMAGE"}, "\"phase\":\"header\"", false, false, 130,
                      "\"reason\":\"interrupted\""},
        InterruptCase{"FlashMidTransfer", {"flash", "IMAGE"}, "\"event\":\"progress\",", false, false, 130,
                      "\"reason\":\"interrupted\""},
        InterruptCase{"FlashMidTransferOnABoardThatAnswersNothing", {"flash", "IMAGE"}, "\"event\":\"progress\",",
                      true, false, 130, "\"reason\":\"interrupted\""},
        InterruptCase{"DuringTheVerifysUpload", {"flash", "IMAGE", "--verify"}, "\"phase\":\"verify\"", false, false,
                      130, "\"reason\":\"interrupted\""},
        InterruptCase{"RunWithAnExpectation", {"run", "--expect", "never said", "--timeout", "600"},
                      "\"event\":\"output\"", false, false, 130,
                      "\"reason\":\"interrupted; expectation 1 of 1 not met: \\\"never said\\\"\""},
        InterruptCase{"RunOnABoardThatAnswersNothing", {"run", "--expect", "never said", "--timeout", "600"},
                      "\"event\":\"output\"", true, false, 130, "\"reason\":\"interrupted; expectation 1 of 1"},
        InterruptCase{"PlainRunEndsNormally", {"run"}, "\"event\":\"output\"", false, false, 0, "\"status\":0"}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace

namespace {

// The board's socket (unix:PATH), and the port from KESTREL_PORT when -p is not given.
TEST(LoadCli, TheBoardsSocketAndThePortFromTheEnvironment)
{
    TempDir dir;
    const std::string sock = dir.file("board.sock");
    BoardProcess board(dir.path(), dir.file("flash.img"), {"--serial", "unix:" + sock});
    Process load(loader({"-p", "unix:" + sock, "version"}), dir.path(), "load");
    EXPECT_EQ(load.wait(120s), 0) << load.err();
    EXPECT_EQ(load.out(), "version: V1.0\n");
    // env sets the variable for this one child, so the test's own environment stays as it was for
    // later tests.
    Process env({"env", "KESTREL_PORT=unix:" + sock, KESTREL_LOAD_EXE, "version"}, dir.path(), "env");
    EXPECT_EQ(env.wait(120s), 0) << env.err();
    EXPECT_EQ(env.out(), "version: V1.0\n");

    // While another client holds the socket, the loader says so instead of only "lost".
    const int holder = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the field holds leaves the last zero of the cleared structure as
    // the terminator.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    // This connection has to be in place before the next loader starts, as it is what makes the
    // line busy.
    ASSERT_EQ(connect(holder, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << std::strerror(errno);
    Process busy(loader({"-p", "unix:" + sock, "version"}), dir.path(), "busy");
    EXPECT_EQ(busy.wait(120s), EXIT_NO_BOOTLOADER) << busy.err();
    // The part after "it said" is the board's own text, sent over the socket to the refused
    // client, and the loader has to pass it on.
    EXPECT_EQ(busy.err(), "kestrel-load: unix:" + sock +
                              ": the line was lost (it said: kestrel-board: this line is in use by another client)\n");
    close(holder);
}

} // namespace
