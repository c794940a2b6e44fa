// The board's debugging primitives on small hand-made images: breakpoints
// stop exactly in front of their instruction (also inside a translated block
// and on every pass of a loop), steps run one instruction each (branches,
// exceptions, register accesses), also in a loop the board fast-forwards,
// range steps, the pacing after the board was held, the interrupt poll, and
// runs after debugging.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kestrel::test;

// A loop counting in r0; `inside` lies in the middle of the loop's block.
const char LOOP[] = R"(
    b start
    .word 0, 0, 0, 0, 0, 0, 0
start:
    mov r0, #0
    mov r1, #0
loop:
    add r1, r1, #3
inside:
    add r0, r0, #1
    add r1, r1, #5
    b loop
)";

TEST(BoardDebug, BreakpointInsideABlockStopsOnEveryPassInFrontOfIt)
{
    auto b = board_with(LOOP);
    // Run first without the breakpoint, so that the loop's block is translated.
    ASSERT_EQ(b->machine().run_for(1000, limits(10'000)).reason, StopReason::Done);
    const std::uint32_t inside = b->images().address_of("inside");
    b->debugger().add_breakpoint(inside);
    const std::uint32_t r0 = b->cpu().reg(0);
    for (std::uint32_t pass = 1; pass <= 3; ++pass) {
        const RunResult r = b->machine().run(limits(10'000));
        ASSERT_EQ(r.reason, StopReason::Breakpoint) << r;
        EXPECT_EQ(b->cpu().pc(), inside);
        // The instruction at the breakpoint has not run yet on this pass.
        EXPECT_EQ(b->cpu().reg(0), r0 + pass - 1);
        EXPECT_EQ(b->cpu().reg(1), 8 * (r0 + pass - 1) + 3);
    }
    b->debugger().remove_breakpoint(inside);
    EXPECT_EQ(b->machine().run_for(1000, limits(10'000)).reason, StopReason::Done);
}

TEST(BoardDebug, BreakpointAtABlockStartAndAtTheResetVectorAfterAReset)
{
    auto b = board_with(LOOP);
    const std::uint32_t loop = b->images().address_of("loop");
    b->debugger().add_breakpoint(loop);
    b->debugger().add_breakpoint(0);
    // The run starts at the breakpoint at 0: that one is stepped over.
    RunResult r = b->machine().run(limits(10'000));
    ASSERT_EQ(r.reason, StopReason::Breakpoint) << r;
    EXPECT_EQ(b->cpu().pc(), loop);
    EXPECT_EQ(b->cpu().reg(1), 0u);
    r = b->machine().run(limits(10'000));
    ASSERT_EQ(r.reason, StopReason::Breakpoint) << r;
    EXPECT_EQ(b->cpu().pc(), loop);
    EXPECT_EQ(b->cpu().reg(1), 8u);
    // A breakpoint also holds other runs.
    EXPECT_EQ(b->machine().run_until_pc(b->images().address_of("inside"), limits(10'000)).reason,
              StopReason::PcReached);
    EXPECT_EQ(b->machine().run_until_pc(b->images().address_of("start"), limits(10'000)).reason,
              StopReason::Breakpoint);
}

TEST(BoardDebug, StepsRunOneInstructionEachThroughBranchesExceptionsAndRegisters)
{
    auto b = board_with(R"(
    b start
    b .
    b svc_h
    .word 0, 0, 0, 0, 0
svc_h:
    movs pc, lr
start:
    mov r0, #1
    bl sub
    svc #3
    ldr r2, =0xFFF7E41C
    ldr r3, [r2]
    b start
sub:
    add r0, r0, #10
    bx lr
    .ltorg
)");
    const std::uint32_t start = b->images().address_of("start"), sub = b->images().address_of("sub"),
                        svc = b->images().address_of("svc_h");
    const std::vector<std::uint32_t> path = {0, start, start + 4, sub,   sub + 4, start + 8, 8,
                                             svc,       start + 12, start + 16, start + 20, start};
    b->debugger().add_breakpoint(start + 16); // a step is one instruction also at a breakpoint
    const std::uint64_t before = b->machine().clock().now();
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        const RunResult r = b->debugger().step(limits(100));
        ASSERT_EQ(r.reason, StopReason::Stepped) << r << " at step " << i;
        EXPECT_EQ(r.instructions, 1u);
        ASSERT_EQ(b->cpu().pc(), path[i + 1]) << "after step " << i;
    }
    EXPECT_EQ(b->machine().clock().now() - before, path.size() - 1);
    EXPECT_EQ(b->cpu().reg(0), 11u);
    EXPECT_EQ(b->cpu().cpsr() & 0x1Fu, 0x13u); // stayed in Supervisor mode after the SVC's return
    EXPECT_EQ(b->memory().accesses(0xFFF7E41Cu).reads, 1u);
    // Runs go on at full speed afterwards; the breakpoint still holds.
    const RunResult r = b->machine().run(limits(1000));
    ASSERT_EQ(r.reason, StopReason::Breakpoint) << r;
    EXPECT_EQ(b->cpu().pc(), start + 16);
    b->debugger().remove_breakpoint(start + 16);
    EXPECT_EQ(b->machine().run_for(100'000, limits(200'000)).reason, StopReason::Done);
    EXPECT_GT(b->memory().accesses(0xFFF7E41Cu).reads, 1000u);
}

// Thumb steps take each instruction whole: 16 bits, or 32 when the first
// halfword starts 0b11101, 0b11110 or 0b11111.
TEST(BoardDebug, ThumbStepsTakeEachInstructionWhole)
{
    auto b = board_with(R"(
    .syntax unified
    b start
    .rept 7
    b .
    .endr
start:
    ldr r6, =0x08000000
    mov r5, #0x55
    str r5, [r6]
    adr r0, thumb + 1
    bx r0
    .ltorg
    .thumb
thumb:
    movs r1, #1                 @ 16 bits
    orr.w r2, r1, r1, lsl #1    @ 0b11101
    mov.w r3, #0x100            @ 0b11110
    add.w r4, r2, r3            @ 0b11101
    ldr.w r5, [r6]              @ 0b11111
    adds r5, r5, #1             @ 16 bits
done:
    b done
)");
    const std::uint32_t thumb = b->images().address_of("thumb") & ~1u;
    ASSERT_EQ(b->machine().run_until_pc(thumb, limits(1000)).reason, StopReason::PcReached);
    b->cpu().set_reg(5, 0);
    const std::uint32_t path[] = {thumb + 2, thumb + 6, thumb + 10, thumb + 14, thumb + 18, thumb + 20};
    for (std::size_t i = 0; i < std::size(path); ++i) {
        const RunResult r = b->debugger().step(limits(100));
        ASSERT_EQ(r.reason, StopReason::Stepped) << r << " at step " << i;
        EXPECT_EQ(r.instructions, 1u) << "step " << i;
        ASSERT_EQ(b->cpu().pc(), path[i]) << "after step " << i;
    }
    EXPECT_EQ(b->cpu().reg(1), 1u);
    EXPECT_EQ(b->cpu().reg(2), 3u);
    EXPECT_EQ(b->cpu().reg(3), 0x100u);
    EXPECT_EQ(b->cpu().reg(4), 0x103u);
    EXPECT_EQ(b->cpu().reg(5), 0x56u);
}

TEST(BoardDebug, BreakpointInAFastForwardedPollingLoopStopsOnEveryPass)
{
    BoardOptions o;
    o.line = kestrel::board::LineMode::Fast;
    auto b = make_board(o);
    boot_to_prompt(*b);
    // The autoboot wait: UART_getChar's loop of two blocks (read, test,
    // branch; count, branch back), six instructions from +4, which the board
    // fast-forwards when nothing stops in it.
    const std::uint32_t loop = b->images().address_of("_Z12UART_getCharP9sciBASE_tm") + 4;
    const std::uint32_t flr = 0xFFF7E41Cu;
    for (std::uint32_t at = loop; at < loop + 24; at += 4) {
        ASSERT_EQ(b->machine().run_for(1'000'000, limits(2'000'000)).reason, StopReason::Done);
        b->debugger().add_breakpoint(at);
        for (int pass = 0; pass < 3; ++pass) {
            const std::uint64_t reads = b->memory().accesses(flr).reads;
            const RunResult r = b->machine().run(limits(10'000));
            ASSERT_EQ(r.reason, StopReason::Breakpoint) << r;
            EXPECT_EQ(b->cpu().pc(), at);
            EXPECT_LE(b->memory().accesses(flr).reads, reads + 1)
                << "one pass of the loop per stop, breakpoint at +" << (at - loop);
            EXPECT_LT(r.instructions, 50u) << r;
        }
        b->debugger().remove_breakpoint(at);
    }
}

struct RangeCase {
    const char *name;
    const char *from;            // the symbol the range step starts at
    std::uint32_t start, end;    // the range, as offsets from `loop`
    std::int64_t breakpoint;     // offset from `loop`, or -1
    StopReason reason;
    std::uint32_t stop;          // offset from `loop` where it ends
    std::uint64_t instructions;
};

const RangeCase RANGES[] = {
    {"at its end", "loop", 0, 4, -1, StopReason::Stepped, 4, 1},
    {"by a jump out of it", "inside", 4, 16, -1, StopReason::Stepped, 0, 3},
    {"from outside it: one step", "loop", 8, 16, -1, StopReason::Stepped, 4, 1},
    {"empty: one step", "loop", 0, 0, -1, StopReason::Stepped, 4, 1},
    {"at a breakpoint inside it", "loop", 0, 16, 8, StopReason::Breakpoint, 8, 2},
    {"never left: the budget", "loop", 0, 16, -1, StopReason::Budget, 0, 0},
};

TEST(BoardDebug, RangeStepsEndInFrontOfTheFirstInstructionOutsideTheirRange)
{
    for (const RangeCase &c : RANGES) {
        SCOPED_TRACE(c.name);
        auto b = board_with(LOOP);
        const std::uint32_t loop = b->images().address_of("loop");
        ASSERT_EQ(b->machine().run_until_pc(b->images().address_of(c.from), limits(100)).reason, StopReason::PcReached);
        if (c.breakpoint >= 0)
            b->debugger().add_breakpoint(loop + static_cast<std::uint32_t>(c.breakpoint));
        const std::uint32_t r1 = b->cpu().reg(1);
        const RunResult r = b->debugger().step_range(loop + c.start, loop + c.end, limits(10'000));
        ASSERT_EQ(r.reason, c.reason) << r;
        if (c.reason == StopReason::Budget)
            continue;
        EXPECT_EQ(b->cpu().pc(), loop + c.stop);
        EXPECT_EQ(r.instructions, c.instructions);
        EXPECT_NE(b->cpu().reg(1), r1); // the instructions ran
    }
}

// gdb steps a line whose loop it sees as two ranges (the read; the test and
// the branch back) by alternating range steps, one stop each.
std::size_t step_loop_as_gdb_does(Board &b, std::uint32_t head, std::uint32_t split, std::uint32_t end,
                                  std::size_t max_steps)
{
    std::size_t steps = 0;
    while (b.cpu().pc() >= head && b.cpu().pc() < end && steps < max_steps) {
        const bool first = b.cpu().pc() < split;
        const RunResult r = b.debugger().step_range(first ? head : split, first ? split : end, limits(100'000'000));
        EXPECT_EQ(r.reason, StopReason::Stepped) << r;
        ++steps;
    }
    return steps;
}

TEST(BoardDebug, RangeStepsFastForwardOnlyLoopsWhosePassesChangeNoRegister)
{
    BoardOptions o;
    o.idle_ratio = 0;
    auto b = make_board(o);
    const std::uint32_t flr = 0xFFF7E41Cu;
    // sciSend's wait for the transmitter (read FLR, test, branch back), with a
    // character on the line: each pass leaves the registers as they were, so
    // the passes up to the character's end are skipped although they run
    // through both ranges.
    const std::uint32_t send = b->images().address_of("_Z7sciSendP9sciBASE_tmPh") + 0xC;
    b->debugger().add_breakpoint(send);
    for (int character = 0; character < 3; ++character)
        ASSERT_EQ(b->machine().run(limits(20'000'000)).reason, StopReason::Breakpoint);
    b->debugger().remove_breakpoint(send);
    std::uint64_t reads = b->memory().accesses(flr).reads;
    std::size_t steps = step_loop_as_gdb_does(*b, send, send + 4, send + 12, 10'000);
    EXPECT_EQ(b->cpu().pc(), send + 12); // the character is out: on to the next
    EXPECT_LT(steps, 10u);
    EXPECT_GT(b->memory().accesses(flr).reads - reads, 100u) << "the passes ran (skipped)";

    // UART_getChar's autoboot wait counts down in r1: every pass is a stop.
    const std::uint32_t get = b->images().address_of("_Z12UART_getCharP9sciBASE_tm") + 4;
    ASSERT_EQ(b->machine().run_until_pc(get, limits(20'000'000)).reason, StopReason::PcReached);
    reads = b->memory().accesses(flr).reads;
    const std::uint32_t r1 = b->cpu().reg(1);
    steps = step_loop_as_gdb_does(*b, get, get + 12, get + 24, 60);
    EXPECT_EQ(steps, 60u);
    EXPECT_EQ(b->memory().accesses(flr).reads - reads, 30u); // one pass per two stops
    EXPECT_EQ(r1 - b->cpu().reg(1), 30u);
}

TEST(BoardDebug, TimeTheBoardIsHeldDoesNotCountForThePacing)
{
    BoardOptions o;
    o.line = kestrel::board::LineMode::Fast;
    o.realtime = true;
    auto b = make_board(o);
    boot_to_prompt(*b);
    // Held (as at a breakpoint) longer than the autoboot window lasts.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    b->pacer().restart();
    // The window (9,437,184 polls, over 0.3 s at 150 MHz) still takes its
    // time in real time; without the restart it would be caught up at once.
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = b->line().run_until_output(RUNNING_APP, limits(200'000'000));
    ASSERT_EQ(r.reason, StopReason::OutputMatched) << r;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

// A loaded machine lets the board's paced waits end late, many times in a
// row (here the interrupt poll sleeps between slices, longer than real time
// lets the clock catch up at once, from the window's tenth slice on). Each
// time the run ends a slice in front of the known polling loop to wait
// again, having run nothing: that is pacing, not an engine that makes no
// progress, and the window still ends as it should, also when every wait
// from there on ends late.
TEST(BoardDebug, PaceWaitsThatEndLateAreNoStuckEngine)
{
    constexpr int FROM = 10;
    for (const int late_waits : {12, 1'000'000}) {
        SCOPED_TRACE(std::to_string(late_waits) + " late waits at most");
        BoardOptions o;
        o.line = kestrel::board::LineMode::Fast;
        o.realtime = true;
        auto b = make_board(o);
        boot_to_prompt(*b);
        int calls = 0, late = 0;
        b->machine().set_interrupt_poll([&] {
            if (++calls > FROM && late < late_waits) {
                ++late;
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
            return false;
        });
        const RunResult r = b->line().run_until_output(RUNNING_APP, limits(200'000'000, std::chrono::seconds(30)));
        EXPECT_EQ(r.reason, StopReason::OutputMatched) << r;
        EXPECT_GE(late, std::min(late_waits, 12));
    }
}

TEST(BoardDebug, InterruptPollEndsARunBetweenSlices)
{
    auto b = board_with("b .");
    int polls = 0;
    b->machine().set_interrupt_poll([&] { return ++polls == 3; });
    const RunResult r = b->machine().run(limits(100 * Machine::SLICE));
    EXPECT_EQ(r.reason, StopReason::Interrupted) << r;
    EXPECT_EQ(polls, 3);
    EXPECT_LE(r.instructions, 2 * Machine::SLICE);
    b->machine().set_interrupt_poll(nullptr);
    EXPECT_EQ(b->machine().run_for(1000, limits(2000)).reason, StopReason::Done);
}

} // namespace
