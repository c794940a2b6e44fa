// kestrel-board as a runner: expectations, fail texts and time limits on the
// sample application with their exit statuses and messages, the same result
// on every run whatever the pacing, and ARM semihosting (writes in order,
// the clock, exit codes, what is refused).
#include "board_run.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace kestrel::test;
using namespace std::chrono_literals;

constexpr std::uint32_t APP_ADDR = 0x00020020u;
constexpr char MENU_END[] = "=======================================================\r\n\n";

struct RunnerCase {
    const char *label;
    std::vector<std::string> args;
    int status;
    std::string err;  // part of the last words on stderr
    std::string ends; // how the output ends, when the run ended at the deciding byte
};
void PrintTo(const RunnerCase &c, std::ostream *os) { *os << c.label; }

class RunnerStatus : public ::testing::TestWithParam<RunnerCase> {};

TEST_P(RunnerStatus, EndsAsSoonAsTheOutcomeIsKnown)
{
    const RunnerCase &c = GetParam();
    const BoardRun r = board_run(require_firmware_file("sample-app.elf"), c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(has(r.err, c.err)) << r.err;
    if (c.status != 2) {
        EXPECT_EQ(r.out.rfind(PROMPT, 0), 0u) << "the output as it came:\n" << r.out;
    }
    if (!c.ends.empty()) {
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), c.ends.size())), c.ends) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sample, RunnerStatus,
    ::testing::Values(
        RunnerCase{"Met", {"--expect", "Kestrel sample application"}, 0, "passed: every expectation met (",
                   "Running Application Program\r\nKestrel sample application"},
        RunnerCase{"MetInOrder", {"--expect", "Kestrel", "--expect-regex", "^=+ Main Menu =+$", "--expect", MENU_END},
                   0, "passed", MENU_END},
        RunnerCase{"OrderMatters", {"--expect", "Main Menu", "--expect", "sample", "--timeout", "1"}, 3,
                   "time limit: 1 s emulated reached; expectation 2 of 2 not met: \"sample\" (1.000 s emulated, ", ""},
        // The run ends at the end of the fail text's line, which the status line quotes.
        RunnerCase{"FailText", {"--fail", "sample", "--expect", "Main Menu"}, 1,
                   "failed: fail text \"sample\" seen: \"Kestrel sample application\" (", "Kestrel sample application\r\n"},
        RunnerCase{"OnlyAFailTextAndTheTimeLimit", {"--fail", "Error", "--timeout", "0.5"}, 3,
                   "0.5 s emulated reached; no --expect given", ""},
        RunnerCase{"TimeLimitBeforeTheApplication", {"--expect", "Kestrel", "--timeout", "0.1"}, 3,
                   "expectation 1 of 1 not met: \"Kestrel\"", ""},
        RunnerCase{"InstructionLimit", {"--expect", "Kestrel", "--max-instructions", "1000000"}, 3,
                   "--max-instructions 1000000 reached; expectation 1 of 1 not met: \"Kestrel\" (0.007 s emulated, ",
                   ""},
        RunnerCase{"InvalidPattern", {"--expect-regex", "(unclosed"}, 2, "invalid pattern '(unclosed'", ""}),
    [](const auto &info) { return std::string(info.param.label); });

// A failed flash rule stops the board: its own message, status 4.
TEST(Runner, TheBoardStoppingIsStatusFour)
{
    TempDir dir;
    const std::string app = dir.file("writes-flash.elf");
    assemble_elf("b start\nstart: ldr r0, =0x30000\nstr r0, [r0]\nb .\n", app, APP_ADDR);
    const BoardRun r = board_run(app, {"--expect", "never", "--timeout", "5"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_TRUE(has(r.err, "the board stopped: violation: write of 4 bytes at 0x00030000")) << r.err;
    EXPECT_TRUE(has(r.err, "flash changes only through the flash controller")) << r.err;
}

// A WFI with nothing scheduled and no input possible can never end: status 4
// once the output has left the line, not at the time limit, the same on every run.
TEST(Runner, AWaitForAnInterruptThatCanNeverComeIsStatusFour)
{
    TempDir dir;
    const std::string app = dir.file("waits.elf");
    assemble_elf("b start\nstart: wfi\nb start\n", app, APP_ADDR);
    const BoardRun r = board_run(app, {"--expect", "never", "--timeout", "100"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_TRUE(has(r.err, "waits for an interrupt that can never come (WFI before 0x00020028")) << r.err;
    EXPECT_TRUE(has(r.err, "(0.38")) << "as soon as the last character has left, not at the limit: " << r.err;
    EXPECT_EQ(board_run(app, {"--expect", "never", "--timeout", "100"}).err, r.err) << "at the same instruction";
}

// A branch to itself ends the run as stopped only with both IRQ and FIQ
// masked: with either open an interrupt may still end it, so the time limit decides.
TEST(Runner, ABranchToItselfIsTheEndOnlyWithIrqAndFiqMasked)
{
    const struct {
        const char *masks;
        int status;
        const char *says;
    } cases[] = {
        {"cpsid if", 4, "the board stopped: the processor waits in a branch to itself at 0x00020028 (start+0x4)"},
        {"cpsid i\ncpsie f", 3, "time limit: 0.5 s emulated reached"},
        {"cpsie i\ncpsid f", 3, "time limit: 0.5 s emulated reached"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.masks);
        TempDir dir;
        assemble_elf(std::string("b start\nstart: ") + c.masks + "\nb .\n", dir.file("spin.elf"), APP_ADDR);
        const BoardRun r = board_run(dir.file("spin.elf"), {"--expect", "never", "--timeout", "0.5"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
    }
}

// The same application gives the same output after the same number of
// instructions, unpaced or paced against the wall clock; --output holds it too.
TEST(Runner, TheSameRunOnEveryRunWhateverThePacing)
{
    TempDir dir;
    const std::vector<std::string> expect = {"--expect", "Kestrel sample application", "--expect", MENU_END};
    std::vector<std::string> unpaced = expect, paced = expect;
    unpaced.insert(unpaced.end(), {"--output", dir.file("copy.txt")});
    paced.insert(paced.end(), {"--idle-ratio", "1"});
    const BoardRun a = board_run(require_firmware_file("sample-app.elf"), unpaced),
              b = board_run(require_firmware_file("sample-app.elf"), unpaced),
              c = board_run(require_firmware_file("sample-app.elf"), paced);
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.out, c.out);
    EXPECT_EQ(a.err, b.err) << "the same emulated time and instruction count";
    EXPECT_EQ(a.err, c.err);
    EXPECT_TRUE(has(a.err, "instructions)")) << a.err;
    EXPECT_EQ(read_file(dir.file("copy.txt")), a.out);
}

// ---------------------------------------------------------------- semihosting

// An application that makes semihosting calls: `body` in ARM state, then an
// exit through SYS_EXIT_EXTENDED with code r5 (set by the body).
std::string semihosting_app(const std::string &body)
{
    return R"(
    b start
start:
)" + body + R"(
    ldr r1, =0x20026
    sub sp, sp, #8
    str r1, [sp]
    str r5, [sp, #4]
    mov r1, sp
    mov r0, #0x20
    svc #0x123456
    b .
    .ltorg
)";
}

struct SemihostingCase {
    const char *label;
    std::string body;
    int status;
    std::string err; // part of stderr
};
void PrintTo(const SemihostingCase &c, std::ostream *os) { *os << c.label; }

class Semihosting : public ::testing::TestWithParam<SemihostingCase> {};

TEST_P(Semihosting, Call)
{
    const SemihostingCase &c = GetParam();
    TempDir dir;
    const std::string app = dir.file("app.elf");
    assemble_elf(semihosting_app(c.body), app, APP_ADDR);
    const BoardRun r = board_run(app, {"--semihosting", "--timeout", "5"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(has(r.err, c.err)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Semihosting,
    ::testing::Values(
        SemihostingCase{"ExitCode0", "mov r5, #0", 0, "the application exited with code 0"},
        SemihostingCase{"ExitCode3", "mov r5, #3", 3, "the application exited with code 3"},
        // The process's status is the code's low 8 bits, and never 0 for a code that is not.
        SemihostingCase{"ExitCodeMinus1", "mvn r5, #0", 255, "the application exited with code -1, exit status 255 ("},
        SemihostingCase{"ExitCode256", "mov r5, #256", 1, "the application exited with code 256, exit status 1 ("},
        SemihostingCase{"SysExitApplicationExit", "ldr r1, =0x20026\nmov r0, #0x18\nsvc #0x123456", 0,
                        "exited with code 0"},
        SemihostingCase{"SysExitOtherReason", "ldr r1, =0x20023\nmov r0, #0x18\nsvc #0x123456", 1,
                        "exited with code 1 (reason 0x00020023)"},
        // 15 million instructions between two readings: 10 centiseconds at 150 MHz, the exit code.
        SemihostingCase{"ClockFollowsEmulatedTime", R"(
    mov r0, #0x10
    svc #0x123456
    mov r4, r0
    ldr r2, =7500000
1:  subs r2, r2, #1
    bne 1b
    mov r0, #0x10
    svc #0x123456
    sub r5, r0, r4
)",
                        10, "exited with code 10"},
        // SYS_ELAPSED in cycles around the same loop: 15 million, the exit code in millions.
        SemihostingCase{"ElapsedCountsCycles", R"(
    sub sp, sp, #16
    mov r1, sp
    mov r0, #0x30
    svc #0x123456
    ldr r2, =7500000
1:  subs r2, r2, #1
    bne 1b
    add r1, sp, #8
    mov r0, #0x30
    svc #0x123456
    ldr r2, [sp, #8]
    ldr r3, [sp]
    sub r5, r2, r3
    ldr r2, =1000000
    udiv r5, r5, r2
    add sp, sp, #16
)",
                        15, "exited with code 15"},
        // SYS_WRITE answers the bytes it did not write: 0 after a whole write.
        SemihostingCase{"WriteAnswersTheBytesLeft", "adr r1, wblk\nmov r0, #5\nsvc #0x123456\nmov r5, r0\nb 2f\n"
                                                     "wblk: .word 1, wtxt, 2\nwtxt: .ascii \"ok\"\n.align 2\n2:",
                        0, "exited with code 0"},
        SemihostingCase{"UnservedOperation", "mov r0, #0x01\nsvc #0x123456", 4,
                        "semihosting: operation 0x01 is not served"},
        SemihostingCase{"WriteToAnUnknownHandle", "adr r1, blk\nmov r0, #5\nsvc #0x123456\nb 2f\nblk: .word 7, blk, 1\n2:",
                        4, "SYS_WRITE to handle 7: only 1 (stdout) and 2 (stderr) are served"},
        SemihostingCase{"MProfileBreakpoint", "bkpt #0xab", 4, "is the M-profile form"}),
    [](const auto &info) { return std::string(info.param.label); });

// Writes from ARM and Thumb state reach stdout and stderr in order, behind
// the line's output.
TEST(SemihostingWrites, ArriveInOrder)
{
    TempDir dir;
    const std::string app = dir.file("app.elf");
    assemble_elf(semihosting_app(R"(
    ldr r2, =100000     @ a millisecond: the line's last characters have left
1:  subs r2, r2, #1
    bne 1b
    mov r0, #3
    adr r1, ch
    svc #0x123456
    adr r0, thumb_part + 1
    blx r0
    mov r0, #5
    adr r1, err_block
    svc #0x123456
    mov r0, #5
    adr r1, out_block
    svc #0x123456
    mov r5, #0
    b done
ch: .byte 'a'
    .align 2
out_block: .word 1, de, 2
err_block: .word 2, err, 3
de: .ascii "de"
err: .ascii "err"
bc: .asciz "bc"
    .align 2
    .thumb
thumb_part:
    movs r0, #4
    ldr r1, =bc
    svc #0xab
    bx lr
    .ltorg
    .arm
    .align 2
done:
)"),
                 app, APP_ADDR);
    const BoardRun r = board_run(app, {"--semihosting", "--timeout", "5", "--expect", "abcde"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(PROMPT) + RUNNING_APP + "abcde");
    EXPECT_EQ(r.err.rfind("err\nkestrel-board: passed", 0), 0u) << r.err;
}

} // namespace
