// The runner's steps on the board with the console example: input sent after
// an expectation, delays, the button, a pin's level, resets, a step that
// never completes naming itself, scenario files, where matching starts, the
// fail text's whole line, the same result on every run; and the messages
// that name the application's own symbols.
#include "board_run.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace kestrel::test;

constexpr std::uint32_t APP_ADDR = 0x00020020u;

std::string console_app() { return require_firmware_file("console-app.elf"); }

struct StepCase {
    const char *label;
    std::vector<std::string> args;
    int status;
    std::string err; // part of the last words on stderr
    std::string out; // part of the output ("" nothing asked)
};
void PrintTo(const StepCase &c, std::ostream *os) { *os << c.label; }

class Steps : public ::testing::TestWithParam<StepCase> {};

TEST_P(Steps, OnTheConsoleExample)
{
    const StepCase &c = GetParam();
    const BoardRun r = board_run(console_app(), c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(has(r.err, c.err)) << r.err;
    EXPECT_TRUE(has(r.out, c.out)) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Console, Steps,
    ::testing::Values(
        // A CR ends the line: the application's getchar sees "\n".
        StepCase{"SendAfterExpect", {"--expect", "> ", "--send", "echo hi there\\r", "--expect", "\r\nhi there\r\n"}, 0,
                 "passed", "> echo hi there\r\nhi there\r\n"},
        StepCase{"SendTakesEscapesAndLfEndsALineToo", {"--expect", "> ", "--send", "echo \\x41\\x42\\n", "--expect", "\r\nAB\r\n"},
                 0, "passed", ""},
        StepCase{"PressAndRelease",
                 {"--expect", "> ", "--press", "--send", "button\\r", "--expect", "button pressed", "--expect", "> ",
                  "--release", "--send", "button\\r", "--expect", "button released"},
                 0, "passed", "> button\r\nbutton released"},
        StepCase{"PinLevels",
                 {"--expect", "> ", "--send", "led on\\r", "--expect-pin", "B6=1", "--expect", "> ", "--send",
                  "led off\\r", "--expect-pin", "B6=0", "--expect-pin", "A7=1"},
                 0, "passed", "> led off"},
        // Each step starts when the one before it is done: a delay longer
        // than what is left of the time limit is the open step at its end.
        StepCase{"ADelayInEmulatedTime", {"--expect", "> ", "--delay", "0.7", "--send", "x\\r", "--timeout", "1"}, 3,
                 "time limit: 1 s emulated reached; step 2 of 3 not done: --delay 0.7 (1.000 s emulated", ""},
        StepCase{"ADelayThatEnds", {"--expect", "> ", "--delay", "300ms", "--send", "help\\r", "--expect", "commands:",
                                    "--timeout", "1"},
                 0, "passed", ""},
        StepCase{"APinThatNeverComes", {"--expect-pin", "B7=1", "--timeout", "0.5"}, 3,
                 "step 1 of 1 not done: --expect-pin B7=1", ""},
        // After a reset the steps go on at the next hand-off: the application's greeting again.
        StepCase{"Reset", {"--expect", "> ", "--reset", "--expect", "Kestrel console"}, 0, "passed",
                 "> Hit ENTER key to stop autoboot...\r\n\nRunning Application Program\r\nKestrel console"},
        StepCase{"AfterAResetTheBootloadersTextDoesNotCount",
                 {"--expect", "> ", "--reset", "--expect", "Hit ENTER", "--timeout", "1"}, 3,
                 "step 3 of 3 not done: --expect \"Hit ENTER\"", ""},
        StepCase{"ResetSoftwareFromReset",
                 {"--expect-from", "reset", "--expect", "> ", "--reset", "software", "--expect", "Hit ENTER"}, 0,
                 "passed", ""},
        StepCase{"UnknownResetCause", {"--reset", "sideways"}, 2, "--reset sideways: unknown reset cause 'sideways'", ""},
        // Matching starts at the hand-off: the bootloader's own text does not count, unless asked for.
        StepCase{"TheBootloadersTextDoesNotCount", {"--expect", "Running Application", "--timeout", "1"}, 3,
                 "expectation 1 of 1 not met: \"Running Application\"", ""},
        // The bootloader's last characters still on the line at the hand-off are its own.
        StepCase{"TheLineEndStillOnTheLineIsTheBootloaders", {"--expect", "\n"}, 0, "passed",
                 "Running Application Program\r\nKestrel console: type help\r\n"},
        StepCase{"ExpectFromReset", {"--expect-from", "reset", "--expect", "Running Application"}, 0, "passed", ""},
        // The run ends at the end of the fail text's line and quotes it whole.
        StepCase{"FailQuotesTheWholeLine", {"--fail", "error:", "--expect", "> ", "--send", "frob 3\\r", "--expect", "never"},
                 1, "failed: fail text \"error:\" seen: \"error: unknown command 'frob 3' (try help)\" (",
                 "(try help)\r\n"},
        StepCase{"DefaultTimeLimit", {"--expect", "never"}, 3,
                 "time limit: 10 s emulated reached (the default --timeout); expectation 1 of 1 not met", ""}),
    [](const auto &info) { return std::string(info.param.label); });

// A scenario file gives the same steps; a line it cannot read is a usage
// error naming it, and the open step at the time limit is named by its line.
TEST(Scenario, FileStepsAndTheirLines)
{
    TempDir dir;
    std::ofstream(dir.file("ok.txt")) << "# help, then the LED\nwait-serial: \"> \"\nwrite-serial: led on\\r\n"
                                         "expect-pin: B6=1\n";
    std::ofstream(dir.file("stuck.txt")) << "wait-serial: \"> \"\n\nwait-serial: never\n";
    std::ofstream(dir.file("bad.txt")) << "wait-serial: \"> \"\nset-control: led on\n";
    BoardRun r = board_run(console_app(), {"--scenario", dir.file("ok.txt")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "> led on")) << r.out;
    r = board_run(console_app(), {"--scenario", dir.file("stuck.txt"), "--timeout", "1"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(has(r.err, "expectation 2 of 2 not met: \"never\"")) << r.err;
    r = board_run(console_app(), {"--scenario", dir.file("stuck.txt"), "--send", "x", "--timeout", "1"});
    EXPECT_TRUE(has(r.err, "step 2 of 3 not done: " + dir.file("stuck.txt") + " line 3: wait-serial: never")) << r.err;
    r = board_run(console_app(), {"--scenario", dir.file("bad.txt")});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(has(r.err, dir.file("bad.txt") + " line 2: set-control takes the button")) << r.err;
}

// The same scenario gives byte-identical output after the same number of
// instructions on every run.
TEST(Scenario, RunsTheSameEveryTime)
{
    const std::vector<std::string> args = {"--scenario", std::string(KESTREL_SOURCE_DIR) + "/app/examples/console/console.scenario"};
    const BoardRun a = board_run(console_app(), args), b = board_run(console_app(), args);
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err) << "the same emulated time and instruction count";
}

// A bad access in the application is named from its own symbols, with the
// return address; a jump to 0 is said in one line.
TEST(AppSymbols, NameTheApplicationsAddresses)
{
    TempDir dir;
    assemble_elf(R"(
    b start
start:
    bl main
    b .
main:
    ldr r1, =0xFFF7E4F0     @ a register no model claims
    ldr r2, [r1]
    bx lr
    .ltorg
)",
                 dir.file("bad-read.elf"), APP_ADDR);
    BoardRun r = board_run(dir.file("bad-read.elf"), {"--expect", "never"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(unclaimed read of 4 bytes at 0xFFF7E4F0, pc 0x000200[0-9A-F]{2} \(main\+0x4\), lr 0x000200[0-9A-F]{2} \(start\+0x4\))")))
        << r.err;

    assemble_elf("b start\nstart: mov r0, #0\nbx r0\n", dir.file("to-zero.elf"), APP_ADDR);
    r = board_run(dir.file("to-zero.elf"), {"--timeout", "2"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(has(r.err, "kestrel-board: the application jumped to the reset vector from 0x00020024 (start+0x0), lr ")) << r.err;
    EXPECT_TRUE(has(r.err, ": the bootloader restarts\n")) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("restarted the bootloader [0-9]+ times"))) << r.err;
}

} // namespace
