// Fast-forward of polling and counting loops: the decoder and closed form on
// crafted loops (against passes taken one at a time), and the real firmware's
// waits and delays on the board with and without it (the same registers,
// time and counts).
#include "harness.hpp"

#include "HL_reg_map.h"
#include "poll_loop.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace kestrel::test;
using kestrel::board::CoreState;
using kestrel::board::LineMode;
using kestrel::board::PollLoop;

constexpr std::uint32_t BASE = 0x08010000u;

// ARM words used below.
constexpr std::uint32_t LDR_R3_R0_28 = 0xE590301Cu, TST_R3_512 = 0xE3130C02u, CMP_R1_0 = 0xE3510000u;
constexpr std::uint32_t CMP_R1_5 = 0xE3510005u, SUB_R1_1 = 0xE2411001u, ADD_R1_3 = 0xE2811003u;
constexpr std::uint32_t SUBS_R1_1 = 0xE2511001u, STRB_R3_R1 = 0xE5C13000u, ADDNE_R2_1 = 0x12822001u;
constexpr std::uint32_t MOV_R2_R1 = 0xE1A02001u, LDR_R4_R0_32 = 0xE5904020u, POPEQ_PC = 0x049DF004u;

// B<cond> from `at` to `to`.
std::uint32_t branch(unsigned cond, std::uint32_t at, std::uint32_t to)
{
    return (cond << 28) | 0x0A000000u | (((to - at - 8u) >> 2) & 0x00FFFFFFu);
}
constexpr unsigned EQ = 0, NE = 1, AL = 14;

struct Code {
    std::map<std::uint32_t, std::uint32_t> words;
    std::vector<PollLoop::Block> blocks;
    // One block of `insns` at `at`.
    void block(std::uint32_t at, std::vector<std::uint32_t> insns)
    {
        for (std::size_t i = 0; i < insns.size(); ++i)
            words[at + 4u * static_cast<std::uint32_t>(i)] = insns[i];
        blocks.push_back({at, 4u * static_cast<std::uint32_t>(insns.size())});
    }
    PollLoop::Fetch fetch() const
    {
        return [this](std::uint32_t a, std::uint32_t &w) {
            const auto it = words.find(a);
            if (it == words.end())
                return false;
            w = it->second;
            return true;
        };
    }
};

// The receive loop of the byte I/O: read, test, leave on a byte; count down, leave at 0.
Code receive_loop(std::uint32_t count_compare = CMP_R1_0, std::uint32_t step = SUB_R1_1)
{
    Code c;
    c.block(BASE, {LDR_R3_R0_28, TST_R3_512, branch(NE, BASE + 8, BASE + 0x40)});
    c.block(BASE + 12, {count_compare, step, branch(NE, BASE + 20, BASE)});
    return c;
}

// `loop` from `s`, each read giving `value`: the closed form stays in the
// loop for `expected` passes (of at most 5000), as taking them one at a time
// does, and leaves the registers as those passes do.
void expect_closed_form(const PollLoop &loop, const CoreState &s, std::uint32_t value, std::uint64_t expected)
{
    EXPECT_EQ(loop.passes_inside(s, value, 5000), expected);
    CoreState one = s;
    std::uint64_t passes = 0;
    while (passes < 5000 && loop.passes_inside(one, value, 1) == 1) {
        one = loop.after(one, value, 1);
        ++passes;
    }
    EXPECT_EQ(passes, expected);
    if (passes >= 2) {
        const CoreState all = loop.after(s, value, passes);
        for (unsigned r = 0; r < 16; ++r)
            EXPECT_EQ(all.r[r], one.r[r]) << "r" << r;
        EXPECT_EQ(all.nzcv, one.nzcv);
    }
}

TEST(PollLoop, SkippedPassesEqualPassesTakenOneByOne)
{
    struct Case {
        const char *what;
        Code code;
        std::uint32_t r1;
        std::uint32_t value;     // what the status register reads
        std::uint64_t expected;  // passes that stay in the loop, of at most 5000
    };
    Code busy;
    busy.block(BASE, {LDR_R3_R0_28, TST_R3_512, branch(EQ, BASE + 8, BASE)});
    Code subs;
    subs.block(BASE, {LDR_R3_R0_28, TST_R3_512, branch(NE, BASE + 8, BASE + 0x40)});
    subs.block(BASE + 12, {SUBS_R1_1, branch(NE, BASE + 16, BASE)});
    Code copy; // a scratch register computed from the counter before the count
    copy.block(BASE, {LDR_R3_R0_28, MOV_R2_R1, TST_R3_512, branch(NE, BASE + 12, BASE + 0x40)});
    copy.block(BASE + 16, {CMP_R1_0, SUB_R1_1, branch(NE, BASE + 24, BASE)});
    Code returns; // the count's way out is a conditional return
    returns.block(BASE + 12, {LDR_R3_R0_28, TST_R3_512, branch(EQ, BASE + 20, BASE)});
    returns.block(BASE, {CMP_R1_0, SUB_R1_1, POPEQ_PC});
    const Case cases[] = {
        {"count down from 100", receive_loop(), 100, 0, 100},
        {"count down, conditional return", returns, 64, 0, 64},
        {"count down from 0: the first pass leaves", receive_loop(), 0, 0, 0},
        {"count down from 3 to 5: wraps, stays for the limit", receive_loop(CMP_R1_5), 3, 0, 5000},
        {"a byte waits: the first pass leaves", receive_loop(), 100, 0x200, 0},
        {"compared with 5", receive_loop(CMP_R1_5), 20, 0, 15},
        {"counting up by 3 to 5 (mod 2^32)", receive_loop(CMP_R1_5, ADD_R1_3), 2, 0, 1},
        {"flag clear: only the limit ends it", busy, 7, 0, 5000},
        {"flag set: leaves", busy, 7, 0x200, 0},
        {"subtract and test in one", subs, 40, 0, 39},
        {"scratch copy of the counter", copy, 30, 0, 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PollLoop loop;
        ASSERT_TRUE(loop.decode(c.code.blocks, c.code.fetch()));
        CoreState s;
        s.r[0] = 0xFFF7E400u;
        s.r[1] = c.r1;
        s.r[3] = 0x12345678u;
        s.nzcv = 0x20000000u;
        EXPECT_EQ(loop.read_address(s), 0xFFF7E41Cu);
        expect_closed_form(loop, s, c.value, c.expected);
    }
}

TEST(PollLoop, CountingLoopsReadNoRegisterOrOneWordOfMemory)
{
    struct Case {
        const char *what;
        Code code;
        bool decodes, reads;
        std::uint32_t r1;
        std::uint32_t value;    // the word of memory a pass loads
        std::uint64_t expected; // passes that stay in the loop, of at most 5000
    };
    Code delay; // the firmware's delay(): test, count down, branch back
    delay.block(BASE, {CMP_R1_0, SUB_R1_1, branch(NE, BASE + 8, BASE)});
    Code subs;
    subs.block(BASE, {SUBS_R1_1, branch(NE, BASE + 4, BASE)});
    Code forever; // b .
    forever.block(BASE, {branch(AL, BASE, BASE)});
    Code waits; // a wait on memory with no count
    waits.block(BASE, {LDR_R3_R0_28, TST_R3_512, branch(EQ, BASE + 8, BASE)});
    Code flag; // count down while a word of memory says so
    flag.block(BASE, {LDR_R3_R0_28, TST_R3_512, branch(EQ, BASE + 8, BASE + 0x40)});
    flag.block(BASE + 12, {SUBS_R1_1, branch(NE, BASE + 16, BASE)});
    Code with_store;
    with_store.block(BASE, {STRB_R3_R1, SUBS_R1_1, branch(NE, BASE + 8, BASE)});
    Code two_loads;
    two_loads.block(BASE, {LDR_R3_R0_28, LDR_R4_R0_32, SUBS_R1_1, branch(NE, BASE + 12, BASE)});
    Code by_order; // the counter decides by a signed comparison
    by_order.block(BASE, {CMP_R1_0, SUB_R1_1, branch(12 /* GT */, BASE + 8, BASE)});
    const Case cases[] = {
        {"delay from 100", delay, true, false, 100, 0, 100},
        {"delay from 0: the first pass leaves", delay, true, false, 0, 0, 0},
        {"subtract and test in one", subs, true, false, 40, 0, 39},
        {"b .: hung, not counting", forever, false, false, 0, 0, 0},
        {"a word of memory keeps it counting", flag, true, true, 30, 0x200, 29},
        {"a word of memory ends it", flag, true, true, 30, 0, 0},
        {"a wait on memory with no count: hung", waits, false, false, 0, 0, 0},
        {"a store", with_store, false, false, 0, 0, 0},
        {"two loads", two_loads, false, false, 0, 0, 0},
        {"counter compared by order", by_order, false, false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PollLoop loop;
        ASSERT_EQ(loop.decode(c.code.blocks, c.code.fetch(), PollLoop::Kind::Counting), c.decodes);
        if (!c.decodes)
            continue;
        CoreState s;
        s.r[0] = BASE + 0x1000;
        s.r[1] = c.r1;
        s.nzcv = 0x20000000u;
        EXPECT_EQ(loop.reads(), c.reads);
        expect_closed_form(loop, s, c.value, c.expected);
    }
    // A polling loop needs its read.
    PollLoop loop;
    EXPECT_FALSE(loop.decode(delay.blocks, delay.fetch(), PollLoop::Kind::Polling));
}

TEST(PollLoop, WhatIsNoPollingLoopIsLeftToExecution)
{
    struct Case {
        const char *what;
        Code code;
    };
    Code with_store;
    with_store.block(BASE, {LDR_R3_R0_28, STRB_R3_R1, TST_R3_512, branch(EQ, BASE + 12, BASE)});
    Code two_reads;
    two_reads.block(BASE, {LDR_R3_R0_28, LDR_R4_R0_32, TST_R3_512, branch(EQ, BASE + 12, BASE)});
    Code stale_flags; // decides on flags set before the pass
    stale_flags.block(BASE, {LDR_R3_R0_28, branch(EQ, BASE + 4, BASE)});
    Code conditional;
    conditional.block(BASE, {LDR_R3_R0_28, TST_R3_512, ADDNE_R2_1, branch(EQ, BASE + 12, BASE)});
    Code no_read;
    no_read.block(BASE, {CMP_R1_0, SUB_R1_1, branch(NE, BASE + 8, BASE)});
    Code not_closed; // the last block does not lead back to the head
    not_closed.block(BASE, {LDR_R3_R0_28, TST_R3_512, branch(EQ, BASE + 8, BASE + 0x40)});
    Code counter_not_equal; // the counter decides by a signed comparison
    counter_not_equal.block(BASE, {LDR_R3_R0_28, TST_R3_512, branch(NE, BASE + 8, BASE + 0x40)});
    counter_not_equal.block(BASE + 12, {CMP_R1_0, SUB_R1_1, branch(12 /* GT */, BASE + 20, BASE)});
    const Case cases[] = {
        {"a store", with_store},           {"two reads", two_reads},
        {"flags from before", stale_flags}, {"a conditional add", conditional},
        {"no read", no_read},              {"not a cycle", not_closed},
        {"counter compared by order", counter_not_equal},
    };
    for (const Case &c : cases) {
        PollLoop loop;
        EXPECT_FALSE(loop.decode(c.code.blocks, c.code.fetch())) << c.what;
    }
}

// The firmware's own waits, with fast-forward on and off.
struct Outcome {
    std::uint32_t r0;
    std::uint64_t instructions, polls, fmstat_reads, skipped;
    std::vector<std::uint32_t> regs;
    bool operator==(const Outcome &o) const
    {
        return r0 == o.r0 && instructions == o.instructions && polls == o.polls && fmstat_reads == o.fmstat_reads &&
               regs == o.regs;
    }
};

constexpr std::uint32_t SCRATCH = 0x08060000u; // RAM far above the firmware's variables

// Calls `fn` by symbol, or the sample application's entry when `fn` is null.
Outcome run_case(bool fast_forward, const std::string &feed, const std::string &text, const char *fn,
                 std::vector<std::uint32_t> args)
{
    BoardOptions o;
    o.line = LineMode::Paced;
    o.fast_forward = fast_forward;
    auto b = make_board(o, fn == nullptr);
    boot_to_prompt(*b);
    b->line().feed(feed);
    b->memory().write_memory(SCRATCH, std::vector<std::uint8_t>(text.begin(), text.end()));
    const std::uint64_t i0 = b->machine().clock().now(), p0 = b->sci().flag_reads();
    b->memory().clear_access_counts();
    const CallResult c = fn != nullptr ? b->machine().call(b->images().address_of(fn), args, limits(400'000'000))
                                       : b->machine().call(Images::APP_START, args, limits(400'000'000));
    EXPECT_TRUE(c.ok()) << (fn != nullptr ? fn : "the application") << ": " << c.run;
    if (fn == nullptr) {
        // The greeting, but for the characters still on the line.
        EXPECT_NE(b->line().output().find("Kestrel sample application"), std::string::npos) << b->line().output();
    }
    Outcome out{c.r0,
                b->machine().clock().now() - i0,
                b->sci().flag_reads() - p0,
                b->memory().accesses(0xFFF87054u).reads,
                b->fast_forward().skipped_passes(),
                {}};
    for (unsigned r = 0; r < 16; ++r)
        out.regs.push_back(b->cpu().reg(r));
    out.regs.push_back(b->cpu().cpsr());
    return out;
}

TEST(FastForward, TheFirmwareCannotTell)
{
    struct Case {
        const char *what;
        std::string feed, text;
        const char *fn;
        std::vector<std::uint32_t> args;
    };
    const Case cases[] = {
        {"receive times out", "", "", "UART_getChar", {SCI1_BASE, 300000}},
        {"receive: a character on the line", "k", "", "UART_getChar", {SCI1_BASE, 300000}},
        {"wait for a key", "q", "", "UART_getKey", {SCI1_BASE}},
        {"send: waits for the transmitter", "", std::string("on the line", 12), "UART_putString", {SCI1_BASE, SCRATCH}},
        {"send a buffer", "", "0123456789", "uartWrite", {SCRATCH, 10}},
        {"erase a sector: the busy wait", "", "", "Fapi_BlockErase", {Images::APP_START, 1024u}},
        // Code of its own in the application region: found by what it does, too.
        {"the sample application's wait for the transmitter", "", "", nullptr, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome plain = run_case(false, c.feed, c.text, c.fn, c.args),
                      skipped = run_case(true, c.feed, c.text, c.fn, c.args);
        EXPECT_TRUE(plain == skipped) << "instructions " << plain.instructions << " / " << skipped.instructions
                                      << ", polls " << plain.polls << " / " << skipped.polls;
        EXPECT_EQ(plain.skipped, 0u);
        EXPECT_GT(skipped.skipped, 0u) << "the wait was skipped";
    }
}

TEST(FastForward, AKnownLoopRewrittenInFlashRunsAsItsNewCode)
{
    // The transmitter's wait (while TX EMPTY is clear) is skipped once per
    // character, and from then on as soon as it is entered. Its branch
    // rewritten in flash to loop while TX EMPTY is set, the next call must
    // run as that code: each character goes at once and the call returns,
    // as without fast-forward. Skipped as the old loop, the first wait would
    // last until the transmitter is empty, and the new loop never ends then.
    struct Seen {
        StopReason reason;
        std::uint64_t instructions, polls;
    };
    auto run = [&](bool fast_forward) {
        BoardOptions o;
        o.line = LineMode::Paced;
        o.fast_forward = fast_forward;
        auto b = make_board(o, false);
        boot_to_prompt(*b);
        const std::string text("sent", 5);
        b->memory().write_memory(SCRATCH, std::vector<std::uint8_t>(text.begin(), text.end()));
        EXPECT_TRUE(
            b->machine().call(b->images().address_of("UART_putString"), {SCI1_BASE, SCRATCH}, limits(10'000'000)).ok());
        const std::uint32_t head = b->images().address_of("UART_putString") + 0x0Cu, back = head + 8u;
        EXPECT_EQ(b->memory().read_u32(back), branch(EQ, back, head)) << "the wait moved";
        b->memory().write_u32(back, branch(NE, back, head));
        const std::uint64_t i0 = b->machine().clock().now(), p0 = b->sci().flag_reads();
        const CallResult c =
            b->machine().call(b->images().address_of("UART_putString"), {SCI1_BASE, SCRATCH}, limits(5'000'000));
        return Seen{c.run.reason, b->machine().clock().now() - i0, b->sci().flag_reads() - p0};
    };
    const Seen plain = run(false), skipped = run(true);
    EXPECT_EQ(plain.reason, StopReason::PcReached);
    EXPECT_EQ(skipped.reason, plain.reason);
    EXPECT_EQ(skipped.instructions, plain.instructions);
    EXPECT_EQ(skipped.polls, plain.polls);
}

// Code of the image in flash: delays of each kind from `start`, ending at `done`.
const char COUNTING[] = R"(
    b start
    .word 0, 0, 0, 0, 0, 0, 0
start:
    ldr r0, =0x08040000
    mov r2, #0x200
    str r2, [r0, #28]
    ldr r1, =300000
down:                   @ count down while the word says so
    ldr r3, [r0, #28]
    tst r3, #0x200
    beq done
    subs r1, r1, #1
    bne down
    mov r1, #0
    str r1, [r0, #28]
    ldr r1, =200000
again:                  @ the word says no more: one pass
    ldr r3, [r0, #28]
    tst r3, #0x200
    beq past
    subs r1, r1, #1
    bne again
past:
    ldr r1, =-300000
    mov r4, #1
up:                     @ count up by 3 to 0 (mod 2^32)
    add r4, r4, #7
    adds r1, r1, #3
    bne up
done:
    b done
)";

struct Counted {
    std::uint64_t instructions;
    std::vector<std::uint32_t> regs;
    std::uint64_t skipped;
};

Counted run_counting(bool fast_forward, const std::string &until, std::uint64_t extra)
{
    BoardOptions o;
    o.fast_forward = fast_forward;
    auto b = board_with(COUNTING, o);
    EXPECT_EQ(b->machine().run_until_pc(b->images().address_of(until), limits(100'000'000)).reason,
              StopReason::PcReached);
    EXPECT_EQ(b->machine().run_for(extra, limits(extra + 1)).reason, StopReason::Done);
    Counted c{b->machine().clock().now(), {}, b->fast_forward().skipped_passes()};
    for (unsigned r = 0; r < 16; ++r)
        c.regs.push_back(b->cpu().reg(r));
    c.regs.push_back(b->cpu().cpsr());
    return c;
}

TEST(FastForward, CountingLoopsTheCodeCannotTell)
{
    // The firmware's own delay, called by symbol: every register, the time.
    for (const std::uint32_t passes : {0u, 1u, 2u, 1'000'000u}) {
        SCOPED_TRACE(passes);
        const Outcome plain = run_case(false, "", "", "delay", {passes}),
                      skipped = run_case(true, "", "", "delay", {passes});
        EXPECT_TRUE(plain == skipped) << "instructions " << plain.instructions << " / " << skipped.instructions;
        if (passes > 0) {
            EXPECT_EQ(plain.instructions, 3u * passes + 4u);
        }
        if (passes > 1000) {
            EXPECT_GT(skipped.skipped, passes / 2) << "the delay was skipped";
        }
    }
    // Crafted loops: stopped by their own way out, and by a run's budget in
    // the middle of a loop; then hung in b ., which runs as it is.
    struct Case {
        const char *what;
        const char *until;
        std::uint64_t extra;
    };
    const Case cases[] = {
        {"all three, then b .", "done", Machine::SLICE + 5},
        {"a budget inside the first", "start", 500'001},
        {"a budget inside the last", "past", 250'003},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Counted plain = run_counting(false, c.until, c.extra), skipped = run_counting(true, c.until, c.extra);
        EXPECT_EQ(plain.instructions, skipped.instructions);
        EXPECT_EQ(plain.regs, skipped.regs);
        EXPECT_EQ(plain.skipped, 0u);
        EXPECT_GT(skipped.skipped, 1000u);
    }
}

TEST(FastForward, ARangeStepRunsACountingLoopAtOnce)
{
    // gdb's `next` over a line that is a delay loop: one range step to the
    // end of the loop, the state as every pass would leave it.
    std::vector<std::uint32_t> regs[2];
    std::uint64_t instructions[2] = {};
    for (const bool ff : {false, true}) {
        BoardOptions o;
        o.fast_forward = ff;
        auto b = board_with(COUNTING, o);
        const std::uint32_t up = b->images().address_of("up"), done = b->images().address_of("done");
        ASSERT_EQ(b->machine().run_until_pc(up, limits(100'000'000)).reason, StopReason::PcReached);
        const std::uint64_t i0 = b->machine().clock().now();
        const RunResult r = b->debugger().step_range(up, done, limits(10'000'000));
        ASSERT_EQ(r.reason, StopReason::Stepped) << r;
        EXPECT_EQ(b->cpu().pc(), done);
        instructions[ff] = b->machine().clock().now() - i0;
        for (unsigned n = 0; n < 16; ++n)
            regs[ff].push_back(b->cpu().reg(n));
        if (ff) {
            EXPECT_GT(b->fast_forward().skipped_passes(), 1000u);
        }
    }
    EXPECT_EQ(instructions[0], instructions[1]);
    EXPECT_EQ(instructions[0], 300'000u);
    EXPECT_EQ(regs[0], regs[1]);
}

} // namespace
