// kestrel-board as a program: options and exit status, strictness, the
// persistent flash file, images checked before it is touched, the serial
// backends (stdio, pty, Unix socket) and their wait for a client, the
// console's escape keys on a real terminal, and signals.
#include "harness.hpp"
#include "program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kestrel::test;
using namespace std::chrono_literals;

// The bootloader goes in as ELF and the application as a raw binary. Each call returns a fresh
// vector, so a test can append its own options before it starts the program.
std::vector<std::string> firmware_args()
{
    return {"--firmware", require_firmware_file("kestrel.elf"), "--app", require_firmware_file("sample-app.bin")};
}

// A client of the board's line: opens the pty's slave side (raw), or connects
// to the Unix socket, retrying while the board sets it up. -1 on failure.
int connect_client(const std::string &backend, const std::string &path)
{
    // The slave side must be made raw: in its default mode the terminal driver would echo the
    // board's output back, translate carriage returns and hold input until a newline, so single
    // keys would not arrive as sent. O_NOCTTY keeps the pty from becoming the test's controlling
    // terminal. If the settings cannot be read, the descriptor is returned as it is.
    if (backend == "pty") {
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios t {};
        if (fd >= 0 && tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
        return fd;
    }
    // The structure starts zeroed and at most one byte less than the field is copied, so the path
    // always ends in a NUL; a longer path is cut.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Up to 500 tries with 10 ms between them give the board about five seconds to bind and
    // listen. Each try takes a new socket, because the state of a socket after a failed connect is
    // unspecified.
    for (int i = 0; i < 500; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            return fd;
        close(fd);
        usleep(10000);
    }
    return -1;
}

// Help goes to stdout with status 0 and leaves stderr empty; every usage error below ends with
// status 2 and a message that carries the program's name.
TEST(BoardCli, HelpAndBadUsage)
{
    Program help({"--help"});
    ASSERT_EQ(help.wait(), 0);
    EXPECT_NE(help.out.find("usage: kestrel-board"), std::string::npos);
    EXPECT_EQ(help.err, "");

    // Each row holds the arguments and a part of the message they must cause. Some values sit just
    // past a limit: 0x100000000 is 2^32, one more than 32 bits can hold, and 65536 is one past the
    // highest TCP port. Other rows give an option without the one it depends on, such as
    // --gdb-wait without --gdb.
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{"--bogus"}, "not expected: --bogus"},
        {{"--flash"}, "--flash: 1 required FILE missing"},
        {{"--line", "slow"}, "--line"},
        {{"--reset-cause", "brownout"}, "reset cause 'brownout'"},
        {{"--gpio-a7", "1"}, "--gpio-a7"},
        {{"--pll-lock", "maybe"}, "--pll-lock"},
        {{"--esm-group3", "x"}, "--esm-group3"},
        {{"--max-instructions", "0"}, "--max-instructions"},
        {{"--max-instructions", "-1"}, "--max-instructions: takes no negative number"},
        {{"--esm-group3", "0x100000000"}, "--esm-group3"},
        {{"--serial", "tcp:1"}, "unknown serial backend"},
        {{"--firmware", "/nonexistent/kestrel.elf"}, "/nonexistent/kestrel.elf"},
        {{"stray"}, "not expected: stray"},
        {{"--flash", "/tmp"}, "/tmp: is a directory"},
        {{"--flash", "/dev/null"}, "/dev/null is not a regular file (a character device)"},
        {{"--gdb", "65536"}, "--gdb"},
        {{"--gdb-wait"}, "--gdb-wait needs --gdb PORT"},
        {{"--link", "/tmp/x"}, "--link needs --serial pty"},
        {{"--line-faults", "drop=2%,stall=0.1"}, "--line-faults: 'stall=0.1': expects stall=RATE:MS"},
        {{"--coverage-firmware"}, "--coverage-firmware needs --coverage FILE"},
        {{"--coverage", "/nonexistent/c.info"}, "--coverage needs --app ELF (or --coverage-firmware)"},
        // Line tables are read before anything runs: a raw image has none.
        {{"--firmware", firmware_file("kestrel.bin"), "--coverage", "/nonexistent/c.info", "--coverage-firmware"},
         "kestrel.bin: not an ELF file"},
    };
    for (const auto &[args, says] : bad) {
        Program p(args);
        p.close_stdin();
        EXPECT_EQ(p.wait(), 2) << args[0];
        EXPECT_NE(p.err.find(says), std::string::npos) << p.err;
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // "begins with". The same idiom is used for the other prefix checks.
        EXPECT_EQ(p.err.rfind("kestrel-board: ", 0), 0u) << p.err;
    }
}

// The board and the loader share one format: name, version and revision on a single line.
TEST(BoardCli, VersionNamesTheToolAndTheRevision)
{
    for (const char *exe : {KESTREL_BOARD_EXE, KESTREL_LOAD_EXE}) {
        Program p(exe, {"--version"});
        EXPECT_EQ(p.wait(), 0) << exe;
        // The name is whatever follows the last slash. For a path without a slash rfind returns
        // npos, and npos + 1 wraps to 0, so the whole string is kept.
        const std::string name = std::string(exe).substr(std::string(exe).rfind('/') + 1);
        EXPECT_EQ(p.out.rfind(name + " 1.0 (git ", 0), 0u) << p.out;
        EXPECT_EQ(p.out.find("unknown"), std::string::npos) << "built in a git tree: " << p.out;
        EXPECT_EQ(p.out.back(), '\n');
        EXPECT_EQ(std::count(p.out.begin(), p.out.end(), '\n'), 1) << p.out;
    }
}

// Without --firmware the board boots its flash file, which must hold a
// bootloader; otherwise there is nothing to run, and it says so at once.
// Without --firmware and a flash file that boots, the board takes the
// bootloader built beside it and says which; a copy of the program with none
// beside it refuses, with the usage.
TEST(BoardCli, WithoutFirmwareTheBootloaderBuiltBesideTheBoardBoots)
{
    TempDir dir;
    // The expected text ends this run with status 0 as soon as it appears, so no instruction limit
    // is needed. The flash file is new and cannot boot by itself, which leads to the bootloader
    // beside the program.
    Program beside({"--expect", "Hit ENTER", "--flash", dir.file("flash.img")});
    beside.close_stdin();
    EXPECT_EQ(beside.wait(30s), 0) << beside.err;
    EXPECT_EQ(beside.err.rfind("kestrel-board: --firmware not given: booting " + require_firmware_file("kestrel.elf") +
                                   "\n",
                               0),
              0u)
        << beside.err;

    // The copy runs from the temporary directory, which holds no bootloader, so the fallback used
    // above finds nothing.
    const std::string alone = dir.file("kestrel-board");
    std::filesystem::copy_file(KESTREL_BOARD_EXE, alone);
    // The file has the full 4 MiB (4u << 20 is 4194304 bytes), so it is refused for its erased
    // content and not for its size.
    write_file(dir.file("erased.img"), std::vector<std::uint8_t>(4u << 20, 0xFF));
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "kestrel-board: nothing to boot: give --firmware FILE\n"},
        {{"--flash", dir.file("new.img")}, "kestrel-board: nothing to boot: " + dir.file("new.img")},
        {{"--flash", dir.file("erased.img")}, "kestrel-board: nothing to boot: " + dir.file("erased.img")},
    };
    for (const auto &[args, says] : cases) {
        Program p(alone, args);
        p.close_stdin();
        EXPECT_EQ(p.wait(5s), 2) << args.size();
        EXPECT_EQ(p.err.rfind(says, 0), 0u) << p.err;
        EXPECT_NE(p.err.find("usage: kestrel-board"), std::string::npos) << p.err;
    }
    // The refusal has to come before the flash file is created; otherwise a mistyped command would
    // leave a new image behind.
    EXPECT_NE(access(dir.file("new.img").c_str(), F_OK), 0) << "flash file created";
}

TEST(BoardCli, StrictStopsOnAnUnclaimedAccessAndLaxWarns)
{
    TempDir dir;
    // The first branch and seven more fill the eight vectors from 0x00 to 0x1C, which puts start
    // at 0x20. The load of r1 is there and the faulting load follows at 0x24, the pc in the
    // message; its address is 0xFFF7E400 + 0xF0 = 0xFFF7E4F0.
    const std::vector<std::uint8_t> image = assemble(R"(
    b start
    .rept 7
    b .
    .endr
start:
    ldr r1, =0xFFF7E400
    ldr r2, [r1, #0xF0]
    b .
.ltorg)");
    write_file(dir.file("image.bin"), image);
    Program strict({"--firmware", dir.file("image.bin"), "--max-instructions", "100000"});
    strict.close_stdin();
    EXPECT_EQ(strict.wait(), 1);
    EXPECT_NE(strict.err.find("unclaimed read of 4 bytes at 0xFFF7E4F0, pc 0x00000024"), std::string::npos)
        << strict.err;

    // The same image without strictness gets past the load and spins in its last branch, so only
    // the limit can end it. Status 3 tells that apart from the 1 of a strict stop.
    Program lax({"--firmware", dir.file("image.bin"), "--max-instructions", "100000", "--no-strict"});
    lax.close_stdin();
    EXPECT_EQ(lax.wait(), 3) << "the instruction limit ends it";
    EXPECT_NE(lax.err.find("warning: unclaimed read of 4 bytes at 0xFFF7E4F0"), std::string::npos) << lax.err;
    EXPECT_NE(lax.err.find("--max-instructions"), std::string::npos) << lax.err;
}

// An undefined instruction whose handler returns into it ends a run with
// expectations with status 4 at once (the plain board with its fault status),
// in one line naming the fault, its address with the symbol, and the count.
TEST(BoardCli, AFaultLoopStopsTheBoardAtOnce)
{
    TempDir dir;
    // The handler at 0x20 subtracts 4 from lr, which holds the fault's address plus 4, and so
    // returns into the undefined word. With reset at 0x24, that word lies at 0x28.
    assemble_elf(R"(
    b reset
    b und_h
    .rept 6
    b .
    .endr
und_h: subs pc, lr, #4
reset:
    cps #0x1F
fault: .word 0xe7f000f0
    b .)",
                 dir.file("loop.elf"));
    // The lr shown belongs to System mode, which the image never writes, so it is 0. The Undefined
    // mode's own lr would be 0x2C.
    const std::string says = "fault loop: the undefined instruction at 0x00000028 (fault+0x0) was taken 1000 times "
                             "in a row with the same registers (lr 0x00000000 (_start+0x0))";
    // A timeout alone makes this a run with expectations, hence status 4 and the remark that no
    // --expect was given.
    Program run({"--firmware", dir.file("loop.elf"), "--timeout", "1000", "--flash", dir.file("flash.img")});
    run.close_stdin();
    EXPECT_EQ(run.wait(), 4) << run.err;
    EXPECT_EQ(run.err.rfind("kestrel-board: the board stopped: " + says + "; no --expect given (", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    Program plain({"--firmware", dir.file("loop.elf"), "--flash", dir.file("flash.img")});
    plain.close_stdin();
    EXPECT_EQ(plain.wait(), 1) << plain.err;
    // The 3000 adds up from the two instructions before the fault, 999 full rounds of three (the
    // fault, the vector's branch, the return) and the thousandth fault: 2 + 2997 + 1.
    EXPECT_EQ(plain.err, "kestrel-board: " + says + " (after 3000 instructions)\n");
}

// The first run writes the images into a new file and the second boots from that file alone, so
// whatever the second run prints must have come through the file.
TEST(BoardCli, FlashFileKeepsWhatWasProgrammedAcrossRuns)
{
    TempDir dir;
    const std::string flash = dir.file("flash.img");
    std::vector<std::string> args = firmware_args();
    args.insert(args.end(), {"--flash", flash, "--line", "fast", "--max-instructions", "20000000"});
    Program first(args);
    first.close_stdin();
    EXPECT_EQ(first.wait(), 3);
    EXPECT_EQ(first.out.rfind(PROMPT, 0), 0u) << first.out;

    const std::string image = read_file(flash), fw = read_file(require_firmware_file("kestrel.bin")),
                      app = read_file(require_firmware_file("sample-app.bin"));
    ASSERT_EQ(image.size(), 4u << 20);
    // The layout is checked piece by piece: the bootloader from 0, erased bytes up to 0x20000, a
    // status block of 0x20 bytes, the application at 0x20020, and erased flash from 0x40000 to the
    // end.
    EXPECT_EQ(image.substr(0, fw.size()), fw);
    EXPECT_EQ(image.substr(fw.size(), 0x20000 - fw.size()), std::string(0x20000 - fw.size(), '\xFF'))
        << "the rest of sectors 0 to 6 erased";
    // The three values given are the marker, the application's start address and its size; the
    // other five words are zero by aggregate initialization. The array is compared byte for byte
    // as it lies in the host's memory, so its byte order must match the image's.
    const std::uint32_t status[8] = {0x5A5A5A5Au, 0x00020020u, static_cast<std::uint32_t>(app.size())};
    EXPECT_EQ(image.substr(0x20000, 0x20), std::string(reinterpret_cast<const char *>(status), 0x20))
        << "the status block a download leaves";
    EXPECT_EQ(image.substr(0x20020, app.size()), app);
    EXPECT_EQ(image.substr(0x40000), std::string((4u << 20) - 0x40000, '\xFF'));

    // The second run boots what the file holds, into the application.
    Program second({"--flash", flash, "--line", "fast", "--idle-ratio", "0", "--max-instructions", "100000000"});
    second.close_stdin();
    EXPECT_EQ(second.wait(), 3);
    // No key is sent, so the prompt must run out into the application. The greeting shows that the
    // application itself ran, not just that the bootloader announced it.
    EXPECT_EQ(second.out.rfind(std::string(PROMPT) + RUNNING_APP + APP_GREETING, 0), 0u) << second.out;

    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the board opens the file. The text is 12 bytes long, the number the message must give.
    std::ofstream(dir.file("short.img")) << "not four MiB";
    Program wrong({"--flash", dir.file("short.img")});
    wrong.close_stdin();
    EXPECT_EQ(wrong.wait(), 2);
    EXPECT_NE(wrong.err.find("12 bytes, not a 4 MiB flash image (4194304 bytes)"), std::string::npos) << wrong.err;
}

// Two boards on one flash file would overwrite each other's programming: the
// second stops at once, before its images reach the file; the lock goes with
// the first board.
TEST(BoardCli, ASecondBoardOnTheSameFlashFileStopsAtOnceAndWritesNothing)
{
    TempDir dir;
    const std::string flash = dir.file("flash.img");
    std::vector<std::string> args = firmware_args();
    args.insert(args.end(), {"--flash", flash});
    Program first(args);
    // Once the prompt is out, the first board has programmed its images and holds the lock. Taking
    // the snapshot or starting the second board earlier would race with that.
    ASSERT_TRUE(first.stdout_until(PROMPT)) << first.err;
    const std::string before = read_file(flash);

    std::vector<std::uint8_t> other(64, 0x55);
    // Stored little-endian, the first word becomes 0xEA555555, an unconditional ARM branch. The
    // image is therefore acceptable as an application, and only the lock can be the reason for the
    // refusal.
    other[3] = 0xEA; // b: a first word the bootloader starts
    write_file(dir.file("other.bin"), other);
    Program second({"--firmware", require_firmware_file("kestrel.elf"), "--app", dir.file("other.bin"), "--flash",
                    flash});
    second.close_stdin();
    EXPECT_EQ(second.wait(5s), 2);
    EXPECT_EQ(second.err, "kestrel-board: " + flash + " is in use by another board (pid " +
                              std::to_string(first.pid()) + ")\n");
    EXPECT_TRUE(second.out.empty()) << second.out;
    // The comparison sits inside EXPECT_TRUE so that a failure does not print two strings of 4
    // MiB.
    EXPECT_TRUE(read_file(flash) == before) << "the second board wrote to the file";

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
    // Started without --firmware, the third board needs both the released lock and a file that
    // still boots; reaching its instruction limit shows both.
    Program third({"--flash", flash, "--line", "fast", "--max-instructions", "1000000"});
    third.close_stdin();
    EXPECT_EQ(third.wait(), 3) << third.err;
}

TEST(BoardCli, StdioOnPipesPassesBytesAndEndsCleanlyOnSignals)
{
    // Each signal gets a fresh board that has already answered a key, so it interrupts a running
    // firmware and not the start-up. All three must end it with status 0.
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        Program p(firmware_args());
        ASSERT_TRUE(p.stdout_until(PROMPT)) << p.out << p.err;
        p.write_stdin("\x01"); // no terminal: C-a is an ordinary byte, and a key
        ASSERT_TRUE(p.stdout_until("Main Menu")) << p.out;
        p.signal(sig);
        EXPECT_EQ(p.wait(), 0) << sig;
        EXPECT_EQ(p.err, "") << "quiet";
    }
}

TEST(BoardCli, PtyBackendAnnouncesItsPathOnceAndCarriesTheLine)
{
    std::vector<std::string> args = firmware_args();
    args.insert(args.end(), {"--serial", "pty"});
    Program p(args);
    ASSERT_TRUE(p.stderr_until("\n")) << p.err;
    ASSERT_EQ(p.err.rfind("serial: /dev/pts/", 0), 0u) << p.err;
    // The 8 is the length of "serial: ", and the 9 adds the newline. For "serial: /dev/pts/5" and
    // its newline, 19 characters, this takes 10 from offset 8: "/dev/pts/5".
    const std::string path = p.err.substr(8, p.err.size() - 9);
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    // Raw mode is set before the first read, so the prompt arrives untranslated and the carriage
    // return below reaches the board as such.
    struct termios t {};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    std::string line;
    EXPECT_TRUE(Program::read_until(fd, line, PROMPT, 30s)) << line;
    ASSERT_EQ(write(fd, "\r", 1), 1);
    EXPECT_TRUE(Program::read_until(fd, line, "Main Menu", 30s)) << line;
    close(fd);
    // A client that leaves and comes back finds the line working.
    const int again = connect_client("pty", path);
    ASSERT_GE(again, 0) << std::strerror(errno);
    ASSERT_EQ(write(again, "4", 1), 1);
    EXPECT_TRUE(Program::read_until(again, line, "V1.0", 30s)) << line;
    close(again);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    // Counted after the exit, so neither the client's return nor the shutdown may have added a
    // line to the announcement.
    EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n'), 1) << p.err;
}

// --link keeps one name for the pty while the board runs; a stale link is
// replaced, anything else at the name is left alone.
TEST(BoardCli, PtyLinkNamesThePtyWhileTheBoardRuns)
{
    TempDir dir;
    const std::string link = dir.file("ttyKestrel");
    ASSERT_EQ(symlink("/dev/pts/no-such-pty", link.c_str()), 0); // left by a board that was killed
    std::vector<std::string> args = firmware_args();
    args.insert(args.end(), {"--serial", "pty", "--link", link});
    Program p(args);
    ASSERT_TRUE(p.stderr_until("\n")) << p.err;
    ASSERT_EQ(p.err.rfind("serial: /dev/pts/", 0), 0u) << p.err;
    const std::string pts = p.err.substr(8, p.err.size() - 9);
    // readlink adds no terminating NUL. The zeroed buffer and the size less one supply it.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << std::strerror(errno);
    EXPECT_EQ(std::string(target), pts);
    // The client opens the link and not the announced path, so the name has to work as a device
    // path.
    const int fd = connect_client("pty", link);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string line;
    EXPECT_TRUE(Program::read_until(fd, line, PROMPT, 30s)) << line;

    // A second board may not take the name of a pty that is still there.
    std::vector<std::string> again = firmware_args();
    // The same arguments serve twice: here the link leads to a live pty, and further down a
    // regular file stands at that name. Each has its own message, and both end with status 2.
    again.insert(again.end(), {"--serial", "pty", "--link", link});
    Program second(again);
    EXPECT_EQ(second.wait(10s), 2);
    EXPECT_NE(second.err.find(link + " links to " + pts + ", which is still there"), std::string::npos) << second.err;

    close(fd);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    struct stat st {};
    // lstat looks at the name itself. stat would follow the link and fail on a vanished pty too,
    // so it would not notice a link left behind.
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link outlived the board";

    write_file(link, {'k', 'e', 'e', 'p'});
    Program blocked(again);
    EXPECT_EQ(blocked.wait(10s), 2);
    EXPECT_NE(blocked.err.find(link + ": exists and is not a symbolic link"), std::string::npos) << blocked.err;
    EXPECT_EQ(read_file(link), "keep");
}

TEST(BoardCli, UnixSocketBackendServesOneClientAtATime)
{
    TempDir dir;
    const std::string path = dir.file("sci1.sock");
    std::vector<std::string> args = firmware_args();
    args.insert(args.end(), {"--serial", "unix:" + path});
    Program p(args);
    // The announcement is not waited for: connect_client retries until the socket accepts.
    const int fd = connect_client("unix", path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string line;
    EXPECT_TRUE(Program::read_until(fd, line, PROMPT, 30s)) << line;
    ASSERT_EQ(write(fd, "x", 1), 1);
    EXPECT_TRUE(Program::read_until(fd, line, "Main Menu", 30s)) << line;
    {
        // A second client meanwhile is told so and let go; the first keeps the line.
        const int second = connect_client("unix", path);
        ASSERT_GE(second, 0) << std::strerror(errno);
        std::string refused;
        EXPECT_TRUE(Program::read_until(second, refused, "in use by another client\r\n", 30s)) << refused;
        char c;
        // A read of 0 is the end of the stream, so after its message the board closed the
        // connection and did not leave the second client waiting.
        EXPECT_EQ(read(second, &c, 1), 0) << "the board closes the second connection";
        close(second);
        ASSERT_EQ(write(fd, "4", 1), 1);
        EXPECT_TRUE(Program::read_until(fd, line, "V1.0", 30s)) << line;
    }
    close(fd);
    // With the first client gone, a new one must be accepted and find the firmware still in its
    // menu: the key gets the version without another prompt before it.
    const int again = connect_client("unix", path);
    ASSERT_GE(again, 0) << std::strerror(errno);
    ASSERT_EQ(write(again, "4", 1), 1);
    EXPECT_TRUE(Program::read_until(again, line, "V1.0", 30s)) << line;
    close(again);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket is removed on exit";
}

TEST(BoardCli, PtyAndSocketStartTheFirmwareWhenAClientConnects)
{
    // What happens after the announcement: the board was told not to wait, a client connects, or
    // SIGHUP arrives while it still waits.
    enum class Then { NoWait, Client, Hangup };
    const std::vector<std::pair<std::string, Then>> cases = {
        {"pty", Then::NoWait}, {"pty", Then::Client}, {"pty", Then::Hangup},
        {"unix", Then::NoWait}, {"unix", Then::Client}, {"unix", Then::Hangup},
    };
    for (const auto &[backend, then] : cases) {
        SCOPED_TRACE(backend + " case " + std::to_string(static_cast<int>(then)));
        TempDir dir;
        std::vector<std::string> args = firmware_args();
        // A million instructions: a few milliseconds once the firmware runs.
        args.insert(args.end(), {"--serial", backend == "pty" ? "pty" : "unix:" + dir.file("sock"),
                                 "--max-instructions", "1000000"});
        if (then == Then::NoWait)
            args.push_back("--no-wait");
        Program p(args);
        ASSERT_TRUE(p.stderr_until("\n")) << p.err;
        ASSERT_EQ(p.err.rfind("serial: ", 0), 0u) << p.err;
        if (then == Then::NoWait) {
            EXPECT_EQ(p.wait(), 3) << "ran to its limit without a client";
            continue;
        }
        // nullopt means the program is still running. The limit takes only milliseconds once the
        // firmware starts, so a board that had not waited would be gone after 300 ms.
        EXPECT_EQ(p.wait(300ms), std::nullopt) << "started without a client: " << p.err;
        if (then == Then::Hangup) {
            p.signal(SIGHUP);
            EXPECT_EQ(p.wait(), 0) << p.err;
            continue;
        }
        // The pty's path is cut from the announcement, up to its newline; the socket's path is the
        // one given on the command line.
        const std::string path = backend == "pty" ? p.err.substr(8, p.err.find('\n') - 8) : dir.file("sock");
        const int fd = connect_client(backend, path);
        ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
        std::string line;
        EXPECT_TRUE(Program::read_until(fd, line, PROMPT, 30s)) << line;
        // The client stays connected until the board has reached its limit; closing first would
        // mix a hangup into what is tested.
        EXPECT_EQ(p.wait(), 3) << "started once the client was there";
        close(fd);
    }
}

TEST(BoardCli, ImagesAreCheckedBeforeTheFlashFileIsTouched)
{
    TempDir dir;
    write_file(dir.file("empty.bin"), {});
    write_file(dir.file("text.bin"), {'h', 'e', 'l', 'l', 'o'});
    // 0x20001 is 131073, one byte more than the 0x20000 bytes of sectors 0 to 6. The real
    // bootloader's first 32 bytes, its eight vectors, are copied in so that the size is the only
    // thing wrong with the image.
    std::vector<std::uint8_t> huge(0x20001, 0);
    const std::string vectors = read_file(require_firmware_file("kestrel.bin")).substr(0, 32);
    std::copy(vectors.begin(), vectors.end(), huge.begin());
    write_file(dir.file("huge.bin"), huge);
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"--firmware", require_firmware_file("sample-app.elf")},
         "a segment at 0x00020020 lies outside the bootloader's sectors 0 to 6"},
        {{"--firmware", dir.file("huge.bin")}, "131073 bytes lie outside the bootloader's sectors 0 to 6"},
        {{"--firmware", dir.file("text.bin")}, "not a bootloader image"},
        {{"--firmware", dir.path()}, dir.path() + " is not a regular file (a directory)"},
        {{"--app", require_firmware_file("kestrel.elf")}, "a bootloader image"},
        {{"--app", dir.file("empty.bin")}, "an empty application image"},
    };
    // The pair is taken by value, because the table is const and the flash option is appended to
    // the arguments.
    for (auto [args, says] : refused) {
        args.insert(args.end(), {"--flash", dir.file("flash.img")});
        Program p(args);
        p.close_stdin();
        EXPECT_EQ(p.wait(), 2) << args[1];
        EXPECT_EQ(p.err.rfind("kestrel-board: ", 0), 0u) << p.err;
        EXPECT_NE(p.err.find(says), std::string::npos) << p.err;
        EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n'), 1) << "one line: " << p.err;
        // The flash file did not exist before, so its absence proves that the refusal came first.
        // The name is never created in any round, so the rounds can share it.
        EXPECT_NE(access(dir.file("flash.img").c_str(), F_OK), 0) << "flash file created for " << args[1];
    }
}

TEST(BoardCli, AnElfApplicationIsProgrammedWithItsStatusBlockReadyForUpload)
{
    TempDir dir;
    Program p({"--firmware", require_firmware_file("kestrel.elf"), "--app", require_firmware_file("sample-app.elf"),
               "--flash", dir.file("flash.img"), "--line", "fast"});
    ASSERT_TRUE(p.stdout_until(PROMPT)) << p.out << p.err;
    p.write_stdin("\r");
    ASSERT_TRUE(p.stdout_until("Main Menu")) << p.out;
    // The upload depends on the status block, so the request for a receive file shows that
    // programming from an ELF file filled it in as a raw image does.
    p.write_stdin("2");
    EXPECT_TRUE(p.stdout_until("Select Receive File")) << "the upload starts: " << p.out;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    const std::string flash = read_file(dir.file("flash.img")), app = read_file(require_firmware_file("sample-app.bin"));
    EXPECT_EQ(flash.substr(0x20020, app.size()), app);
    // The 256 bytes after the application must still be erased: nothing else from the ELF file may
    // have been programmed behind it.
    EXPECT_EQ(flash.substr(0x20020 + app.size(), 0x100), std::string(0x100, '\xFF'));
}

TEST(BoardCli, EscapeKeysOnARealTerminal)
{
    // The test keeps both ends. The program gets the slave as its terminal, while the test types
    // and reads on the master; its own slave descriptor lets it read the settings before the start
    // and after the exit.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios before {};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    std::vector<std::string> args = firmware_args();
    args.insert(args.end(), {"--line", "fast"});
    Program p(args, slave);
    std::string screen;
    ASSERT_TRUE(Program::read_until(master, screen, PROMPT, 30s)) << screen;
    ASSERT_EQ(write(master, "\x01\x12", 2), 2); // C-a C-r: reset
    // No key follows the reset, so the prompt may run on into the application; a second prompt
    // alone is accepted too. Searching from offset 1 skips the prompt at the very start of the
    // screen.
    ASSERT_TRUE(Program::read_until(master, screen, std::string(PROMPT) + RUNNING_APP, 30s) ||
                screen.find(PROMPT, 1) != std::string::npos)
        << screen;
    const std::size_t second = screen.find(PROMPT, 1);
    EXPECT_NE(second, std::string::npos) << "the prompt again after the reset: " << screen;
    ASSERT_EQ(write(master, "\x01\x18", 2), 2); // C-a C-x: quit
    EXPECT_EQ(p.wait(), 0);
    struct termios after {};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    // The local and input flags hold echo, line editing, signal keys and input translation, which
    // raw mode changes. Left changed, they would spoil the user's shell.
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal is put back";
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    close(master);
    close(slave);
}

// Runs ./kestrel with `args` (shell words) and its stderr on stdout: the exit
// status (-1 when it did not exit) and the output; the status is -2 when the
// shell cannot be started.
int run_script(const std::string &args, std::string &out)
{
    // The script's path is quoted against spaces, but the arguments are not, so that a caller can
    // pass several words, its own quotes or a redirection such as </dev/null.
    FILE *p = popen(("'" KESTREL_SCRIPT "' " + args + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -2;
    char buf[512];
    // The output is read to its end before pclose. Closing the pipe earlier would lose the rest
    // and could end the script with SIGPIPE, which would give -1 instead of its status.
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    const int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(KestrelScript, UnknownCommandsAndArgumentsAreNamedBeforeTheUsage)
{
    const std::pair<const char *, const char *> cases[] = {
        {"FOO", "kestrel: unknown command FOO\n"},
        {"build --frob", "kestrel: build takes no arguments: --frob\n"},
        {"setup now", "kestrel: setup takes no arguments: now\n"},
    };
    for (const auto &[args, says] : cases) {
        std::string out;
        const int status = run_script(args, out);
        ASSERT_NE(status, -2);
        EXPECT_EQ(status, 2) << args;
        // The usage must follow the complaint directly, with nothing printed before or between
        // them.
        EXPECT_EQ(out.rfind(std::string(says) + "usage: ./kestrel COMMAND", 0), 0u) << out;
    }
    // What `./kestrel bench` hands on: a word that selects no benchmark runs none.
    for (const char *word : {"nosuch", "--frob"}) {
        Program bench(KESTREL_BENCH_EXE, {word});
        EXPECT_EQ(bench.wait(), 2) << word;
        EXPECT_NE(bench.err.find(word), std::string::npos) << bench.err;
        EXPECT_NE(bench.err.find("usage: kestrel-bench"), std::string::npos) << bench.err;
        EXPECT_EQ(bench.out, "") << "ran something for " << word;
    }
}

// `./kestrel run` with the user's own flash file: no second --flash reaches
// the board, and a new file gets the sample application, as build/flash.img does.
TEST(KestrelScript, RunTakesTheUsersFlashFile)
{
    TempDir dir;
    const std::string flash = dir.file("own.img");
    std::string out;
    const int status = run_script("run --flash '" + flash + "' --max-instructions 1000000 </dev/null", out);
    ASSERT_NE(status, -2);
    EXPECT_EQ(status, 3) << out; // the instruction budget, not a usage error
    const std::vector<std::uint8_t> app = read_bytes(require_firmware_file("sample-app.bin"));
    const std::vector<std::uint8_t> img = read_bytes(flash);
    // The size is asserted first because std::equal takes its length from the application alone
    // and would read past the end of a shorter image.
    ASSERT_EQ(img.size(), 4u << 20) << out;
    EXPECT_TRUE(std::equal(app.begin(), app.end(), img.begin() + 0x00020020)) << "sample application preloaded";
}

} // namespace
