// Interrupts on small hand-made images: the RTI's tick exact in emulated
// time, the VIM's channel order, masks and FIQ select, IRQ and FIQ entry as
// the core does it, WFI (also with IRQ masked) and its skip of idle time.
#include "harness.hpp"

#include "core_interrupts.hpp"
#include "gio.hpp"
#include "rti.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kestrel::test;
using kestrel::board::Mode;

constexpr std::uint32_t LOG = 0x08004000u; // word 0: entries; then the entries

// Vectors (IRQ to irq_h, FIQ to fiq_h), stacks for IRQ and FIQ mode, then
// `body` in System mode with IRQ and FIQ masked; `handlers` after it. `note
// V` appends V to the log. The RTI at r11, the VIM at r12 throughout.
std::string program(const std::string &body, const std::string &handlers)
{
    return R"(
    .equ LOG, 0x08004000
    .macro note v
    push {r0-r2}
    ldr r0, =LOG
    ldr r1, [r0]
    add r1, r1, #1
    str r1, [r0]
    mov r2, #\v
    str r2, [r0, r1, lsl #2]
    pop {r0-r2}
    .endm
    .macro notereg r           @ r3..r10 only
    push {r0-r2}
    ldr r0, =LOG
    ldr r1, [r0]
    add r1, r1, #1
    str r1, [r0]
    str \r, [r0, r1, lsl #2]
    pop {r0-r2}
    .endm
    b reset
    b .
    b .
    b .
    b .
    b .
    b irq_h
    b fiq_h
reset:
    cps #0x12
    ldr sp, =0x08002000
    cps #0x11
    ldr sp, =0x08002400
    cps #0x1F
    ldr sp, =0x08001000
    ldr r0, =LOG
    mov r1, #0
    str r1, [r0]
    mov r9, #0
    ldr r11, =0xFFFFFC00
    ldr r12, =0xFFFFFE00
    mov r1, #74
    str r1, [r11, #0x18]      @ RTICPUC0 = 74: RTIFRC0 steps at 1 MHz
)" + body + "\n" + handlers + "\n.ltorg\n";
}

std::vector<std::uint32_t> log_of(Board &b)
{
    const std::uint32_t n = b.memory().read_u32(LOG);
    std::vector<std::uint32_t> v;
    for (std::uint32_t i = 1; i <= n && i < 64; ++i)
        v.push_back(b.memory().read_u32(LOG + 4 * i));
    return v;
}

// A tick every 100 us (compare 0, update 100) on channel 2, IRQ unmasked,
// WFI between ticks; the handler logs RTIFRC0 and clears its flag.
const std::string TICK = program(R"(
    mov r1, #100
    str r1, [r11, #0x50]      @ RTICOMP0
    str r1, [r11, #0x54]      @ RTIUDCP0
    mov r1, #1
    str r1, [r11, #0x80]      @ RTISETINTENA: compare 0
    mov r1, #4
    str r1, [r12, #0x30]      @ REQMASKSET0: channel 2
    mov r1, #1
    str r1, [r11]             @ RTIGCTRL: counter 0 on
started:
    cpsie i
loop:
    wfi
    ldr r0, =LOG
    ldr r0, [r0]
    cmp r0, #20
    blt loop
done: b done
)", R"(
irq_h:
    push {r0-r3}
    ldr r1, [r11, #0x10]      @ RTIFRC0
    ldr r2, =LOG
    ldr r3, [r2]
    add r3, r3, #1
    str r3, [r2]
    str r1, [r2, r3, lsl #2]
    mov r1, #1
    str r1, [r11, #0x88]      @ RTIINTFLAG: compare 0 done
    pop {r0-r3}
    subs pc, lr, #4
fiq_h: b fiq_h
)");

// Each tick comes exactly 100 RTIFRC0 steps (15000 cycles) after the one
// before, whether WFI skips the idle time or lets it pass cycle by cycle
// (fast-forward off); both runs end at the same instruction count.
TEST(BoardTick, ComesEveryPeriodInEmulatedTimeWithOrWithoutTheWfiSkip)
{
    std::uint64_t ended[2] = {0, 0};
    for (const bool skip : {true, false}) {
        SCOPED_TRACE(skip ? "skip" : "cycle by cycle");
        BoardOptions o;
        o.fast_forward = skip;
        auto b = board_with(TICK, o);
        ASSERT_TRUE(b->machine().run_until_pc(b->images().address_of("started"), limits(1000)).ok(StopReason::PcReached));
        const std::uint64_t start = b->machine().clock().now();
        const RunResult r = b->machine().run_until_pc(b->images().address_of("done"), limits(20 * 15000 + 5000));
        ASSERT_TRUE(r.ok(StopReason::PcReached)) << r;
        const std::vector<std::uint32_t> frc = log_of(*b);
        ASSERT_EQ(frc.size(), 20u);
        for (std::uint32_t k = 0; k < 20; ++k)
            EXPECT_EQ(frc[k], 100u * (k + 1)) << "tick " << k + 1;
        EXPECT_EQ(b->interrupts().irqs_taken(), 20u);
        EXPECT_GE(b->machine().clock().now(), start + 20 * 15000);
        EXPECT_LT(b->machine().clock().now(), start + 20 * 15000 + 150) << "the last tick's handler within one step";
        EXPECT_EQ(b->rti().frc(0), 2000u);
        ended[skip ? 0 : 1] = b->machine().clock().now();
    }
    EXPECT_EQ(ended[0], ended[1]) << "the skip changes no instruction count";
}

struct OrderCase {
    const char *name;
    const char *body;     // after the RTI's prescale is set; ends at `done`
    const char *handlers; // irq_h, fiq_h and any more
    std::vector<std::uint32_t> log;
};

// Compares 0 and 1 both at RTIFRC0 = 10 (channels 2 and 3).
#define TWO_COMPARES(enables, masks) \
    "    mov r1, #10\n    str r1, [r11, #0x50]\n    str r1, [r11, #0x58]\n" \
    "    mov r1, #" #enables "\n    str r1, [r11, #0x80]\n" \
    "    mov r1, #" #masks "\n    str r1, [r12, #0x30]\n" \
    "    mov r1, #1\n    str r1, [r11]\n"

// Clear compare 0's or 1's flag (r8..r12 are banked in FIQ mode).
const char CLEAR_BOTH[] = R"(
clear0: push {r0, r1}
    mov r1, #1
    b 1f
clear1: push {r0, r1}
    mov r1, #2
1:  ldr r0, =0xFFFFFC00
    str r1, [r0, #0x88]
    pop {r0, r1}
    bx lr
)";

// An IRQ handler that notes 2 and clears compare 0's flag; no FIQ expected.
const char NOTE_2_AND_CLEAR_COMPARE_0[] = R"(
irq_h: push {lr}
    note 2
    bl clear0
    pop {lr}
    subs pc, lr, #4
fiq_h: b fiq_h
)";

const OrderCase ORDERS[] = {
    {"two_pending_taken_in_channel_order_through_the_vim_vectors",
     // SCTLR.VE: the core takes each handler's address from the VIM.
     TWO_COMPARES(3, 0xC) R"(
    ldr r0, =0xFFF82000
    ldr r1, =h2
    str r1, [r0, #12]         @ channel 2's vector
    ldr r1, =h3
    str r1, [r0, #16]         @ channel 3's vector
    mrc p15, 0, r1, c1, c0, 0
    orr r1, r1, #0x01000000
    mcr p15, 0, r1, c1, c0, 0
    cpsie i
1:  ldr r0, =LOG
    ldr r0, [r0]
    cmp r0, #2
    blt 1b
done: b done
)",
     R"(
irq_h: note 0xEE
    b irq_h
fiq_h: b fiq_h
h2: push {lr}
    note 2
    bl clear0
    pop {lr}
    subs pc, lr, #4
h3: push {lr}
    note 3
    bl clear1
    pop {lr}
    subs pc, lr, #4
)",
     {2, 3}},
    {"fiq_before_irq",
     // Channel 3 to FIQ.
     TWO_COMPARES(3, 0xC) R"(
    mov r1, #0xB
    str r1, [r12, #0x10]      @ FIRQPR0: channels 0, 1 and 3
    cpsie if
1:  ldr r0, =LOG
    ldr r0, [r0]
    cmp r0, #2
    blt 1b
done: b done
)",
     R"(
irq_h: push {lr}
    note 1
    bl clear0
    pop {lr}
    subs pc, lr, #4
fiq_h: push {lr}
    note 2
    bl clear1
    pop {lr}
    subs pc, lr, #4
)",
     {2, 1}},
    {"masked_channel_pending_but_never_taken_until_unmasked",
     TWO_COMPARES(1, 0) R"(
    cpsie i
1:  ldr r1, [r11, #0x88]
    tst r1, #1
    beq 1b                    @ until compare 0 has matched
    mov r3, #2000
2:  subs r3, r3, #1
    bne 2b                    @ pending all along
    note 1
    ldr r10, [r12, #0x20]     @ INTREQ0: channel 2 pending
    mov r1, #4
    str r1, [r12, #0x30]      @ REQMASKSET0: taken at once
    b 3f
3:  note 3
done: b done
)",
     NOTE_2_AND_CLEAR_COMPARE_0,
     {1, 2, 3}},
    {"cpsr_i_holds_irq_off_and_wfi_wakes_anyway",
     TWO_COMPARES(1, 4) R"(
    wfi                       @ IRQ masked since reset
    note 1
    cpsie i
    b 3f
3:  note 3
done: b done
)",
     NOTE_2_AND_CLEAR_COMPARE_0,
     {1, 2, 3}},
    {"request_held_until_the_flag_is_cleared",
     TWO_COMPARES(1, 4) R"(
    cpsie i
1:  ldr r1, [r11, #0x10]
    cmp r1, #20
    blt 1b
    note 1
done: b done
)",
     R"(
irq_h: push {r0, lr}
    note 2
    add r9, r9, #1            @ entries; the third clears the flag
    cmp r9, #3
    bllt 9f
    blge clear0
    pop {r0, lr}
    subs pc, lr, #4
9:  bx lr
fiq_h: b fiq_h
)",
     {2, 2, 2, 1}},
    {"nested_a_handler_that_unmasks_irq_in_system_mode_is_entered_again",
     // Compare 1 (channel 3) at 10, compare 0 (channel 2) at 30: channel 3's
     // handler saves its state on the System stack, unmasks IRQ and waits
     // for channel 2's, as an RTOS port's nesting does.
     R"(
    mov r1, #10
    str r1, [r11, #0x58]
    mov r1, #30
    str r1, [r11, #0x50]
    mov r1, #3
    str r1, [r11, #0x80]
    mov r1, #0xC
    str r1, [r12, #0x30]
    mov r1, #1
    str r1, [r11]
    cpsie i
1:  ldr r0, =LOG
    ldr r0, [r0]
    cmp r0, #3
    blt 1b
done: b done
)",
     R"(
irq_h:
    sub lr, lr, #4
    srsdb sp!, #0x1F          @ LR and SPSR of IRQ mode onto the System stack
    cps #0x1F
    push {r0-r3, lr}
    ldr r0, [r12]             @ IRQINDEX
    cmp r0, #4                @ channel 3
    bne 2f
    note 3
    bl clear1
    cpsie i
1:  ldr r1, =LOG
    ldr r1, [r1]
    cmp r1, #2
    blt 1b                    @ until channel 2's handler has run
    cpsid i
    note 4
    b 3f
2:  note 2
    bl clear0
3:  pop {r0-r3, lr}
    rfeia sp!
fiq_h: b fiq_h
)",
     {3, 2, 4}},
};

class BoardInterruptOrder : public ::testing::TestWithParam<OrderCase> {};
void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

TEST_P(BoardInterruptOrder, IsAsTheDeviceTakesThem)
{
    const OrderCase &c = GetParam();
    auto b = board_with(program(c.body, std::string(c.handlers) + CLEAR_BOTH));
    const RunResult r = b->machine().run_until_pc(b->images().address_of("done"), limits(200000));
    ASSERT_TRUE(r.ok(StopReason::PcReached)) << r;
    EXPECT_EQ(log_of(*b), c.log);
    if (std::string(c.name).rfind("masked", 0) == 0) {
        EXPECT_EQ(b->cpu().reg(10) & 0x4u, 0x4u) << "INTREQ shows the masked channel pending";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BoardInterruptOrder, ::testing::ValuesIn(ORDERS),
                         [](const auto &i) { return std::string(i.param.name); });

// The entry as the core makes it: IRQ mode, LR the interrupted instruction
// + 4, SPSR the interrupted CPSR, I set, F as it was, ARM state.
TEST(BoardInterruptEntry, SavesStateInTheBankedRegistersOfIrqMode)
{
    auto b = board_with(program(TWO_COMPARES(1, 4) R"(
    cpsie i
spin: b spin
)",
                                "irq_h: b irq_h\nfiq_h: b fiq_h\n"));
    ASSERT_TRUE(b->machine().run_until_pc(b->images().address_of("irq_h"), limits(100000)).ok(StopReason::PcReached));
    EXPECT_EQ(b->cpu().cpsr() & 0x1Fu, static_cast<std::uint32_t>(Mode::Irq));
    EXPECT_EQ(b->cpu().cpsr() & 0xE0u, 0x80u | 0x40u) << "I set, F kept (masked since reset), ARM";
    EXPECT_EQ(b->cpu().banked_lr(Mode::Irq), b->images().address_of("spin") + 4);
    EXPECT_EQ(b->cpu().banked_spsr(Mode::Irq) & 0xFFu, 0x5Fu) << "System mode, F masked, I clear";
}

// SCI1 at 115200 baud with its receive interrupt on channel 13; the
// handler logs INTVECT0 and the character.
const std::string RECEIVER = program(R"(
    ldr r4, =0xFFF7E400
    mov r1, #1
    str r1, [r4]              @ GCR0: out of reset
    ldr r1, =0x030000B2
    str r1, [r4, #0x04]       @ GCR1: async, 2 stop bits, internal clock, RX and TX on
    mov r1, #7
    str r1, [r4, #0x28]       @ FORMAT: 8 data bits
    mov r1, #40
    str r1, [r4, #0x2C]       @ BRS: 115200 baud
    mov r1, #6
    str r1, [r4, #0x3C]       @ PIO0: RX and TX pins
    mov r1, #0x200
    str r1, [r4, #0x0C]       @ SETINT: receive
    mov r1, #0x2000
    str r1, [r12, #0x30]      @ REQMASKSET0: channel 13
    cpsie i
idle: wfi
    b idle
)",
                                         R"(
irq_h: push {r3, r5}
    ldr r3, [r4, #0x20]       @ INTVECT0
    ldr r5, [r4, #0x34]       @ RD
    notereg r3
    notereg r5
    pop {r3, r5}
    subs pc, lr, #4
fiq_h: b fiq_h
)");

// A character from the host raises the receive interrupt when its last stop
// bit is in: one frame (11 bits at 114,329 baud, 14,432 cycles) after it was sent.
TEST(BoardInterruptSources, AByteFromTheHostRaisesTheReceiveInterruptWhenItCompletes)
{
    auto b = board_with(RECEIVER);
    ASSERT_TRUE(b->machine().run_for(5000).ok(StopReason::Done));
    ASSERT_TRUE(b->machine().idle().waiting_for_interrupt());
    const std::uint64_t sent = b->machine().clock().now();
    b->line().feed("AB");
    ASSERT_TRUE(b->machine().run_until_pc(b->images().address_of("irq_h"), limits(100000)).ok(StopReason::PcReached));
    const std::uint64_t frame = b->sci().frame_cycles();
    EXPECT_EQ(frame, 14432u);
    EXPECT_GE(b->machine().clock().now(), sent + frame);
    EXPECT_LT(b->machine().clock().now(), sent + frame + 50);
    ASSERT_TRUE(b->machine().run_for(3 * frame).ok(StopReason::Done));
    EXPECT_EQ(log_of(*b), (std::vector<std::uint32_t>{11, 'A', 11, 'B'}));
}

// GIOA[7] (the button) on a falling edge, high level (channel 9); the
// handler logs OFF1, which clears the flag.
TEST(BoardInterruptSources, TheButtonsFallingEdgeRaisesTheGioInterrupt)
{
    auto b = board_with(program(R"(
    ldr r4, =0xFFF7BC00
    mov r1, #1
    str r1, [r4]              @ GCR0: out of reset
    mov r1, #0x80
    str r1, [r4, #0x18]       @ LVLSET: pin A7 on the high level
    str r1, [r4, #0x10]       @ ENASET: pin A7 (POL 0: falling edge)
    mov r1, #0x200
    str r1, [r12, #0x30]      @ REQMASKSET0: channel 9
    cpsie i
idle: wfi
    b idle
)",
                                R"(
irq_h: push {r3}
    ldr r3, [r4, #0x24]       @ OFF1
    notereg r3
    pop {r3}
    subs pc, lr, #4
fiq_h: b fiq_h
)"));
    ASSERT_TRUE(b->machine().run_for(5000).ok(StopReason::Done));
    EXPECT_TRUE(log_of(*b).empty());
    b->gio().set_a7(false); // pressed
    ASSERT_TRUE(b->machine().run_for(5000).ok(StopReason::Done));
    EXPECT_EQ(log_of(*b), (std::vector<std::uint32_t>{8}));
    EXPECT_EQ(b->gio().flags(), 0u) << "reading OFF1 cleared the flag";
    b->gio().set_a7(true); // released: a rising edge, not selected
    ASSERT_TRUE(b->machine().run_for(5000).ok(StopReason::Done));
    EXPECT_EQ(log_of(*b).size(), 1u);
    b->gio().set_a7(false);
    ASSERT_TRUE(b->machine().run_for(5000).ok(StopReason::Done));
    EXPECT_EQ(log_of(*b), (std::vector<std::uint32_t>{8, 8}));
}

// The cycle counter counts emulated cycles (one per instruction): exact
// across a loop, whether fast-forward skips it or not, and still while
// disabled; PMCR.C resets it.
TEST(BoardCycleCounter, CountsEmulatedCycles)
{
    for (const bool skip : {true, false}) {
        SCOPED_TRACE(skip ? "fast-forward" : "every pass");
        BoardOptions o;
        o.fast_forward = skip;
        auto b = board_with(program(R"(
    mov r1, #5
    mcr p15, 0, r1, c9, c12, 0   @ PMCR: E, C (counter reset)
    mov r1, #0x80000000
    mcr p15, 0, r1, c9, c12, 1   @ PMCNTENSET: the cycle counter
    mrc p15, 0, r4, c9, c13, 0
    ldr r2, =1000
1:  subs r2, r2, #1
    bne 1b                       @ ldr, then 1000 * 2 instructions
    mrc p15, 0, r5, c9, c13, 0
    mcr p15, 0, r1, c9, c12, 2   @ PMCNTENCLR: stopped
    mov r2, #0
    mov r2, #0
    mrc p15, 0, r6, c9, c13, 0
    mrc p15, 0, r7, c9, c12, 0   @ PMCR as written
done: b done
)",
                                    "irq_h: b irq_h\nfiq_h: b fiq_h\n"),
                            o);
        ASSERT_TRUE(b->machine().run_until_pc(b->images().address_of("done"), limits(100000)).ok(StopReason::PcReached));
        EXPECT_EQ(b->cpu().reg(5) - b->cpu().reg(4), 2002u) << "the first reading, the ldr and 1000 passes of two";
        EXPECT_LT(b->cpu().reg(4), 10u) << "from 0 after PMCR.C";
        EXPECT_EQ(b->cpu().reg(6), b->cpu().reg(5) + 1u) << "disabled after the MCR behind the reading";
        EXPECT_EQ(b->cpu().reg(7) & 1u, 1u);
    }
}

// The transmit interrupt requests while TD can take a byte: a handler that
// writes the next character each time sends a text, and turns the
// interrupt off at its end (TXRDY would request for ever).
TEST(BoardInterruptSources, TheTransmitInterruptSendsATextFromItsHandler)
{
    auto b = board_with(program(R"(
    ldr r4, =0xFFF7E400
    mov r1, #1
    str r1, [r4]              @ GCR0: out of reset
    ldr r1, =0x030000B2
    str r1, [r4, #0x04]       @ GCR1: async, 2 stop bits, internal clock, RX and TX on
    mov r1, #7
    str r1, [r4, #0x28]
    mov r1, #40
    str r1, [r4, #0x2C]
    mov r1, #6
    str r1, [r4, #0x3C]
    ldr r5, =text
    mov r1, #0x2000
    str r1, [r12, #0x30]      @ REQMASKSET0: channel 13
    mov r1, #0x100
    str r1, [r4, #0x0C]       @ SETINT: transmit
    cpsie i
idle: wfi
    b idle
text: .asciz "sent by interrupts"
    .align 2
)",
                                R"(
irq_h: push {r1}
    ldrb r1, [r5], #1
    cmp r1, #0
    strne r1, [r4, #0x38]     @ TD
    moveq r1, #0x100
    streq r1, [r4, #0x10]     @ CLEARINT: transmit, the text is out
    pop {r1}
    subs pc, lr, #4
fiq_h: b fiq_h
)"));
    const std::uint64_t frame = 14432; // 11 bits at 114,329 baud
    ASSERT_TRUE(b->machine().run_for(20 * frame, limits(10'000'000)).ok(StopReason::Done));
    EXPECT_EQ(b->line().output(), "sent by interrupts");
    EXPECT_EQ(b->sci().frame_cycles(), frame);
    EXPECT_EQ(b->interrupts().irqs_taken(), 19u) << "one a character and one for the end";
    EXPECT_TRUE(b->machine().idle().waiting_for_interrupt());
}

} // namespace
