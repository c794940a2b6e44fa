// kestrel-board's flash fault options, end to end: the program runs the
// firmware, the menu's flash write test meets the injected fault, and a power
// cut leaves the flash file as the commands before it left the flash.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct BoardRun {
    std::string out;
    std::string err;
    int status = -1; // exit status, or -1 when it did not exit normally
    bool matched = false;
};

// Runs kestrel-board with `args` on pipes: stops the autoboot, picks menu item
// 9 (flash write test) and reads until `want` appears (then ends the board
// with SIGTERM) or the board exits by itself.
BoardRun run_flash_test(const std::vector<std::string> &args, const std::string &want, const std::string &dir)
{
    BoardRun run;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    const std::string err_path = dir + "/stderr.txt";
    std::vector<std::string> argv = {KESTREL_BOARD_EXE, "--firmware", kestrel::test::firmware_file("kestrel.elf"),
                                     "--line", "fast",
                                     "--max-instructions", "3000000000"};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return run;
    }
    if (pid == 0) {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        if (close(in[1]) != 0 || close(out[0]) != 0)
            _exit(127);
        kestrel::test::exec_child(argv);
    }
    if (close(in[0]) != 0 || close(out[1]) != 0)
        ADD_FAILURE() << "close: " << std::strerror(errno);
    auto send = [&](const char *bytes) {
        if (write(in[1], bytes, std::strlen(bytes)) != static_cast<ssize_t>(std::strlen(bytes)))
            ADD_FAILURE() << "write to the board: " << std::strerror(errno);
    };
    send("\r");
    bool menu_item_sent = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "wall-clock backstop: no '" << want << "' and no exit";
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            ADD_FAILURE() << "poll: " << std::strerror(errno);
            break;
        }
        if (ready == 0)
            continue;
        char buf[4096];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the board has exited
        run.out.append(buf, static_cast<std::size_t>(n));
        if (!menu_item_sent && run.out.find("Test Flash Write") != std::string::npos) {
            send("9");
            menu_item_sent = true;
        }
        if (!want.empty() && run.out.find(want) != std::string::npos) {
            run.matched = true;
            break;
        }
    }
    if (kill(pid, SIGTERM) != 0 && errno != ESRCH)
        ADD_FAILURE() << "kill: " << std::strerror(errno);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        ADD_FAILURE() << "waitpid: " << std::strerror(errno);
    else if (WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    if (close(in[1]) != 0 || close(out[0]) != 0)
        ADD_FAILURE() << "close: " << std::strerror(errno);
    run.err = kestrel::test::read_file(err_path);
    return run;
}

struct InjectCase {
    const char *what;
    const char *option;
    const char *report; // the flash test's text for the failed step
};
void PrintTo(const InjectCase &c, std::ostream *os) { *os << c.what; }

class FlashCliInjection : public ::testing::TestWithParam<InjectCase> {};

TEST_P(FlashCliInjection, FlashWriteTestReportsTheFailedStep)
{
    const InjectCase &c = GetParam();
    kestrel::test::TempDir dir;
    const BoardRun r = run_flash_test({c.option}, c.report, dir.path());
    EXPECT_TRUE(r.matched) << "output:\n" << r.out << "\nstderr:\n" << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Options, FlashCliInjection,
                         ::testing::Values(InjectCase{"erase", "--fail-erase=1", "Fapi_BlockErase: AbortHeader"},
                                           InjectCase{"program", "--fail-program=1",
                                                      "Fapi_BlockProgram: AbortHeader"}),
                         [](const auto &info) { return std::string(info.param.what); });

// The flash test erases sectors 7 and 8, then programs 1024 bytes (0, 1, ...)
// at 0x00020020 in commands of 32: the 4th operation is the second command.
TEST(FlashCli, PowerCutLeavesTheFileAsTheEarlierCommandsLeftIt)
{
    kestrel::test::TempDir dir;
    const std::string flash = dir.file("flash.img");
    const BoardRun r = run_flash_test({"--flash", flash, "--power-cut-at=4"}, "", dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("power cut"), std::string::npos) << r.err;
    const std::string stored = kestrel::test::read_file(flash);
    ASSERT_EQ(stored.size(), 0x00400000u) << "cannot read " << flash;
    for (std::uint32_t i = 0; i < 32; ++i)
        EXPECT_EQ(static_cast<std::uint8_t>(stored[0x00020020u + i]), i) << "byte " << i;
    for (std::uint32_t a = 0x00020020u + 32; a < 0x00060000u; ++a)
        ASSERT_EQ(static_cast<std::uint8_t>(stored[a]), 0xFF) << "byte at " << std::hex << a;
}

} // namespace
