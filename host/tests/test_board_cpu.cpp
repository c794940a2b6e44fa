// The board's CPU side on small hand-made images: exception entry, calls by
// symbol, the run functions' stop conditions, strictness, and the flash lock.
#include "harness.hpp"

#include "HL_reg_map.h"
#include "hex_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kestrel::test;
using kestrel::board::Mode;

// Fields of the ARM status register: the mode in the low five bits, the IRQ mask in bit 7 and the
// Thumb state in bit 5.
constexpr std::uint32_t MODE_MASK = 0x1Fu, CPSR_I = 0x80u, CPSR_T = 0x20u;

// What each handler does (by default it waits in a branch to itself).
struct Handlers {
    // Each text is placed behind the label of the same name in with_vectors, so a replacement may
    // name that label or be any instruction that returns.
    std::string und = "b und_h", svc = "b svc_h", pabt = "b pabt_h", dabt = "b dabt_h";
};

// Vector table whose entries branch to one label each, then `body` in System mode.
std::string with_vectors(const std::string &body, const Handlers &h = {})
{
    // cps enters System mode before sp is set, so the other modes' stack pointers stay as they
    // were. The body must end in a branch: the literal pool follows it directly and would
    // otherwise run as code.
    return R"(
    b reset
    b und_h
    b svc_h
    b pabt_h
    b dabt_h
    b .
    b .
    b .
und_h:  )" + h.und + R"(
svc_h:  )" + h.svc + R"(
pabt_h: )" + h.pabt + R"(
dabt_h: )" + h.dabt + R"(
reset:
    cps #0x1F
    ldr sp, =0x08001000
)" + body + "\n.ltorg\n";
}

TEST(BoardCpu, ResetEntersSupervisorModeAtZeroWithInterruptsMasked)
{
    auto b = board_with("b .");
    // 0x1D3 is mode 0x13 (Supervisor) with the FIQ, IRQ and asynchronous abort masks: 0x13 + 0x40
    // + 0x80 + 0x100.
    EXPECT_EQ(b->cpu().cpsr(), 0x1D3u);
    EXPECT_EQ(b->cpu().pc(), 0u);
}

// One row of the table: code that raises an exception, and the state the core must be in when the
// handler is reached.
struct ExceptionCase {
    const char *name;
    std::string body;      // `fault:` labels the instruction that raises it
    const char *handler;   // the label the vector branches to
    Mode mode;
    std::uint32_t lr_offset; // LR of the mode minus the address of `fault`
};

// MPU on with flash read-only as the only region: a store to [r3] in RAM aborts.
const char *const STORE_ABORTS = R"(
    mov r0, #0
    mcr p15, 0, r0, c6, c2, 0
    mcr p15, 0, r0, c6, c1, 0
    mov r1, #0x600
    mcr p15, 0, r1, c6, c1, 4
    mov r1, #((21 << 1) | 1)
    mcr p15, 0, r1, c6, c1, 2
    mrc p15, 0, r2, c1, c0, 0
    orr r2, r2, #1
    dsb
    mcr p15, 0, r2, c1, c0, 0
    isb
    ldr r3, =0x08000100
)";

// A breakpoint arrives as a prefetch abort, hence pabt_h and Abort mode. In ARM state lr is the
// faulting address plus 4 for the first three and plus 8 for a data abort, so each handler has its
// own correction to make.
const ExceptionCase EXCEPTIONS[] = {
    {"undefined", "fault: .word 0xe7f000f0\n b .", "und_h", Mode::Undefined, 4},
    {"svc", "fault: svc #1\n b .", "svc_h", Mode::Supervisor, 4},
    {"bkpt", "fault: bkpt #0\n b .", "pabt_h", Mode::Abort, 4},
    {"data abort", std::string(STORE_ABORTS) + "fault: str r0, [r3]\n b .", "dabt_h", Mode::Abort, 8},
};

// GoogleTest finds this through the type's namespace and prints the name when a case fails,
// instead of the bytes of the structure.
void PrintTo(const ExceptionCase &c, std::ostream *os) { *os << c.name; }

class BoardException : public ::testing::TestWithParam<ExceptionCase> {};

TEST_P(BoardException, IsTakenToItsVectorAsTheCoreWould)
{
    const ExceptionCase &c = GetParam();
    auto b = board_with(with_vectors(c.body));
    // The run stops at the handler's label, before its first instruction. Only the vector's branch
    // has run since the exception, and it changes neither lr nor the status registers, so they can
    // be checked as the entry left them.
    const RunResult r = b->machine().run_until_pc(b->images().address_of(c.handler), limits(100'000));
    ASSERT_EQ(r.reason, StopReason::PcReached) << r;
    const std::uint32_t cpsr = b->cpu().cpsr();
    EXPECT_EQ(cpsr & MODE_MASK, static_cast<std::uint32_t>(c.mode));
    EXPECT_NE(cpsr & CPSR_I, 0u) << "IRQ masked on entry";
    EXPECT_EQ(cpsr & CPSR_T, 0u);
    EXPECT_EQ(b->cpu().reg(14), b->images().address_of("fault") + c.lr_offset);
    EXPECT_EQ(b->cpu().spsr() & MODE_MASK, 0x1Fu) << "SPSR holds the System-mode CPSR";
    // The handler's mode has its own sp; the one set in System mode must still be there,
    // unchanged, in its bank.
    EXPECT_EQ(b->cpu().banked_sp(Mode::System), 0x08001000u);
}

// Test names may hold only letters, digits and underscores, so "data abort" becomes data_abort.
INSTANTIATE_TEST_SUITE_P(Table, BoardException, ::testing::ValuesIn(EXCEPTIONS),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             for (char &ch : n)
                                 if (ch == ' ')
                                     ch = '_';
                             return n;
                         });

// Handlers that return into the instruction that faulted, or past it.
std::string returning(const std::string &body, bool into)
{
    // lr is the fault plus 4 for an undefined instruction or a breakpoint, so subtracting 4
    // repeats it and subtracting nothing goes past it. For a data abort lr is the fault plus 8, so
    // 8 repeats it and 4 goes past. The s forms also restore the CPSR from the SPSR. The service
    // call's handler returns past the call in both variants.
    const std::string und = into ? "subs pc, lr, #4" : "movs pc, lr";
    return with_vectors(body, Handlers{und, "movs pc, lr", und, into ? "subs pc, lr, #8" : "subs pc, lr, #4"});
}

// The setup is kept apart from the fault so that a loop label can go between them and the setup
// runs just once.
struct FaultLoopCase {
    const char *name;
    std::string setup, fault; // the code before it, and the faulting instruction
    const char *handler, *says;
};
void PrintTo(const FaultLoopCase &c, std::ostream *os) { *os << c.name; }

const FaultLoopCase FAULT_LOOPS[] = {
    {"undefined", "", ".word 0xe7f000f0", "und_h", "undefined instruction"},
    {"bkpt", "", "bkpt #0", "pabt_h", "breakpoint (BKPT)"},
    {"data_abort", STORE_ABORTS, "str r0, [r3]", "dabt_h", "data abort"},
};

class BoardFaultLoop : public ::testing::TestWithParam<FaultLoopCase> {};

// A handler that returns into its fault stops the board after FAULT_LOOP
// entries, by the count; one that moves on (the registers change between the
// faults at one address) runs on, and so does a service call in a loop.
TEST_P(BoardFaultLoop, StopsTheBoardWhenNothingChangesBetweenTheFaults)
{
    const FaultLoopCase &c = GetParam();
    auto looping = board_with(returning(c.setup + "fault: " + c.fault + "\n b .", true));
    looping->debugger().watch_pc(looping->images().address_of(c.handler));
    // The limit is far above the few thousand instructions that 1000 rounds take, so a missed loop
    // would show as Budget.
    const RunResult r = looping->machine().run(limits(10'000'000));
    ASSERT_EQ(r.reason, StopReason::FaultLoop) << r;
    // The fault with its symbol, then the return address.
    EXPECT_EQ(r.message.rfind(std::string("the ") + c.says + " at " +
                                  kestrel::board::hex(looping->images().address_of("fault")) +
                                  " (fault+0x0) was taken 1000 times in a row with the same registers (lr 0x",
                              0),
              0u)
        << r.message;
    // The thousandth entry is caught before the handler's label runs, so the watch counts one less
    // than the message.
    EXPECT_EQ(looping->debugger().pc_hits(looping->images().address_of(c.handler)), 999u)
        << "the last entry stops the board";

    // r4 grows by one between two faults, so the registers differ each time although the address
    // is the same. The handler returns past the fault, and the branch behind it closes the loop.
    auto moving_on = board_with(returning(c.setup + "loop: add r4, r4, #1\nfault: " + c.fault + "\n b loop", false));
    moving_on->debugger().watch_pc(moving_on->images().address_of(c.handler));
    EXPECT_EQ(moving_on->machine().run(limits(100'000)).reason, StopReason::Budget);
    // At about five instructions a round, 100,000 give some 20,000 entries; more than 2000 is
    // already twice the number that would have stopped a fault loop.
    EXPECT_GT(moving_on->debugger().pc_hits(moving_on->images().address_of(c.handler)), 2000u);
}

INSTANTIATE_TEST_SUITE_P(Table, BoardFaultLoop, ::testing::ValuesIn(FAULT_LOOPS),
                         [](const auto &info) { return std::string(info.param.name); });

// Nothing changes between these calls, neither the registers nor the address, so it is the kind of
// exception that must keep them from counting as a loop.
TEST(BoardFaultLoop, AServiceCallInALoopIsNoFault)
{
    auto b = board_with(returning("loop: svc #0\n b loop", true));
    b->debugger().watch_pc(b->images().address_of("svc_h"));
    EXPECT_EQ(b->machine().run(limits(100'000)).reason, StopReason::Budget);
    EXPECT_GT(b->debugger().pc_hits(b->images().address_of("svc_h")), 2000u);
}

// The leading branch is where the board stands before and after each call. The functions follow
// the ARM calling convention: the first four arguments in r0 to r3, further ones on the stack from
// sp upwards, the result in r0.
const char *FUNCTIONS = R"(
    b .
add4:
    add r0, r0, r1
    add r0, r0, r2
    add r0, r0, r3
    bx lr
sum6:               @ r0 + r1 + r2 + r3 + [sp] + [sp, #4]
    add r0, r0, r1
    add r0, r0, r2
    add r0, r0, r3
    ldr r12, [sp]
    add r0, r0, r12
    ldr r12, [sp, #4]
    add r0, r0, r12
    bx lr
mode:
    mrs r0, cpsr
    bx lr
)";

TEST(BoardCall, PassesRegisterAndStackArgumentsAndRestoresTheCaller)
{
    auto b = board_with(FUNCTIONS);
    const std::uint32_t pc = b->cpu().pc(), cpsr = b->cpu().cpsr(), sp = b->cpu().reg(13);

    // Each argument fills its own decimal digit, 1 + 20 + 300 + 4000 = 4321, so a lost or doubled
    // one shows in the sum. The next call puts 50 and 600 on the stack: 10 + 50 + 600 = 660.
    CallResult c = b->machine().call(b->images().address_of("add4"), {1, 20, 300, 4000}, limits(10'000));
    ASSERT_TRUE(c.ok()) << c.run;
    EXPECT_EQ(c.r0, 4321u);
    c = b->machine().call(b->images().address_of("sum6"), {1, 2, 3, 4, 50, 600}, limits(10'000));
    ASSERT_TRUE(c.ok()) << c.run;
    EXPECT_EQ(c.r0, 660u);
    c = b->machine().call(b->images().address_of("mode"), {}, limits(10'000));
    ASSERT_TRUE(c.ok()) << c.run;
    // 0xDF is System mode 0x1F plus the FIQ mask 0x40 and the IRQ mask 0x80; bit 5, the Thumb
    // state, is clear.
    EXPECT_EQ(c.r0 & 0xFFu, 0xDFu) << "System mode, IRQ and FIQ masked, ARM state";

    // Checked after all three calls, so neither the stack arguments nor the change of mode may
    // leave a trace in the caller's state.
    EXPECT_EQ(b->cpu().pc(), pc);
    EXPECT_EQ(b->cpu().cpsr(), cpsr);
    EXPECT_EQ(b->cpu().reg(13), sp);
    EXPECT_THROW(b->machine().call(b->images().address_of("no_such_function")), std::runtime_error);
}

TEST(BoardRun, UntilPcFromThatPcRunsOneRoundOfTheLoop)
{
    auto b = board_with(R"(
    mov r0, #0
loop:
    add r0, r0, #1
    b loop)");
    const std::uint32_t loop = b->images().address_of("loop");
    // The first call runs the mov and stops at the label with r0 at 0. Later calls start on that
    // very address and must leave it before they may stop there: the second ends with r0 at 1, the
    // third with 2.
    for (std::uint32_t round = 0; round < 3; ++round) {
        const RunResult r = b->machine().run_until_pc(loop, limits(1000));
        ASSERT_EQ(r.reason, StopReason::PcReached) << r;
        EXPECT_EQ(b->cpu().reg(0), round) << "the loop ran once per call";
    }
}

TEST(BoardRun, BudgetsStopEveryKindOfRun)
{
    auto b = board_with("loop: add r0, r0, #1\n b loop");
    // Goal and budget are both 1000 here, and reaching the goal counts: the reason is Done, not
    // Budget.
    RunResult r = b->machine().run_for(1000, limits(1000));
    EXPECT_EQ(r.reason, StopReason::Done) << r;
    EXPECT_GE(r.instructions, 1000u);
    EXPECT_LT(r.instructions, 1010u) << "stops within one block";
    // The image only adds and branches. It never gets to 0x100, sends nothing and reads no
    // peripheral, so none of the next three goals can be met and each run ends by its limit.
    EXPECT_EQ(b->machine().run_until_pc(0x100, limits(5000)).reason, StopReason::Budget);
    EXPECT_EQ(b->line().run_until_output("x", limits(5000)).reason, StopReason::Budget);
    EXPECT_EQ(b->line().run_until_polls(1, limits(5000)).reason, StopReason::Budget);
    // A stop asked for while nothing runs is not lost: the next run ends with it.
    b->machine().stops().request_stop();
    EXPECT_EQ(b->machine().run(limits(5000)).reason, StopReason::Stopped);
}

struct UnclaimedCase {
    const char *name;
    const char *body;     // `fault:` labels the access
    const char *expected; // part of the message
};

// Each image reads SCI1's FLR first, in the same block, so that the fault's PC
// has to be told apart from another access.
const UnclaimedCase UNCLAIMED[] = {
    {"offset_no_model_defines", "ldr r2, [r1, #0x1c]\nfault: ldr r2, [r1, #0xF0]", "read of 4 bytes at 0xFFF7E4F0"},
    {"byte_access_to_a_word_register", "ldr r2, [r1, #0x1c]\nfault: ldrb r2, [r1, #0x1c]",
     "read of 1 byte at 0xFFF7E41C"},
    {"write_where_nothing_is_mapped", "ldr r2, [r1, #0x1c]\nldr r3, =0x20000000\nmov r2, #0x5A\nfault: str r2, [r3, #8]",
     "write of 4 bytes at 0x20000008 (value 0x0000005A)"},
    {"write_past_the_end_of_a_model", "ldr r2, [r1, #0x1c]\nldr r3, =0xFFFFF600\nfault: str r2, [r3]",
     "write of 4 bytes at 0xFFFFF600"},
};

void PrintTo(const UnclaimedCase &c, std::ostream *os) { *os << c.name; }

class BoardStrict : public ::testing::TestWithParam<UnclaimedCase> {};

TEST_P(BoardStrict, StopsOnAnUnclaimedAccessNamingAddressAndPc)
{
    const UnclaimedCase &c = GetParam();
    // r1 holds SCI1's base for every row, and done lies behind the fault, so only a run that gets
    // past the access can reach it.
    const std::string body = std::string("ldr r1, =0xFFF7E400\n") + c.body + "\ndone: b done\n.ltorg";
    auto b = board_with(body);
    const RunResult r = b->machine().run_until_pc(b->images().address_of("done"), limits(10'000));
    ASSERT_EQ(r.reason, StopReason::Unclaimed) << r;
    EXPECT_NE(r.message.find(c.expected), std::string::npos) << r.message;
    char pc[32];
    // The address must come with its symbol. Since an earlier access to SCI1 precedes the fault in
    // each image, a pc taken from that access would not match.
    std::snprintf(pc, sizeof pc, "pc 0x%08X (fault", b->images().address_of("fault"));
    EXPECT_NE(r.message.find(pc), std::string::npos) << r.message;

    // The same image again without strictness: the run must now reach done. The empty callback
    // keeps the warnings off the test's output, while the diagnostics still record them.
    BoardOptions lax;
    lax.strict = false;
    lax.warn = [](const std::string &) {};
    auto b2 = board_with(body, lax);
    const RunResult r2 = b2->machine().run_until_pc(b2->images().address_of("done"), limits(10'000));
    EXPECT_EQ(r2.reason, StopReason::PcReached) << r2;
    // An assertion and not an expectation, because front() on an empty vector is undefined.
    ASSERT_FALSE(b2->diagnostics().warnings().empty());
    EXPECT_NE(b2->diagnostics().warnings().front().find(c.expected), std::string::npos)
        << b2->diagnostics().warnings().front();
}

INSTANTIATE_TEST_SUITE_P(Table, BoardStrict, ::testing::ValuesIn(UNCLAIMED),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BoardStrict, StopsOnAFetchFromNowhereAndOnAStoreToFlash)
{
    // Bit 0 of the target is clear, so bx stays in ARM state and the fetch is one of 4 bytes.
    auto b = board_with("ldr r1, =0x30000000\nbx r1\n.ltorg");
    RunResult r = b->machine().run(limits(10'000));
    EXPECT_EQ(r.reason, StopReason::Unclaimed) << r;
    EXPECT_NE(r.message.find("fetch of 4 bytes at 0x30000000"), std::string::npos) << r.message;

    // 0x100 lies in flash, which is mapped, so the store is a Violation and not an Unclaimed
    // access. The message has to point to the flash controller.
    b = board_with("mov r1, #0x100\nfault: str r1, [r1]\nb .");
    r = b->machine().run(limits(10'000));
    EXPECT_EQ(r.reason, StopReason::Violation) << r;
    EXPECT_NE(r.message.find("write of 4 bytes at 0x00000100"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("flash controller"), std::string::npos) << r.message;
}

// Code in RAM starts programming one word at 0x00020000 with the flash
// controller, optionally spins for `spin` loop passes without touching a
// peripheral, and then reads that word.
std::string program_then_read(unsigned spin)
{
    // The code runs from RAM because flash cannot be read, not even for instructions, while a
    // command runs. The spin loop counts down until the result is negative, so a value of n gives
    // n + 1 passes and 0 still gives one.
    return R"(
    ldr r0, =0xFFF87000
    mov r1, #5
    str r1, [r0, #0x288]     @ FsmWrEna: unlock
    mov r1, #0
    str r1, [r0, #0x50]      @ Fmac: bank 0
    ldr r1, =0xFFFF
    str r1, [r0, #0x34]      @ Fbse: every sector enabled
    ldr r1, =0x00020000
    str r1, [r0, #0x110]     @ Faddr
    mov r1, #4
    str r1, [r0, #0x114]     @ FwpCount
    ldr r1, =0x12345678
    str r1, [r0, #0x120]     @ FwpWrite0
    mov r1, #2
    str r1, [r0, #0x20C]     @ FsmCommand: program
    mov r1, #0x15
    str r1, [r0, #0x2B4]     @ FsmExecute
    ldr r2, =)" + std::to_string(spin) + R"(
spin:
    subs r2, r2, #1
    bpl spin
    ldr r3, =0x00020000
    ldr r4, [r3]             @ flash read
done:
    b done
.ltorg
)";
}

TEST(BoardFlashLock, ReadWhileACommandRunsIsAViolationAfterItEndedItSucceeds)
{
    struct Case {
        unsigned spin;
        StopReason expected;
    };
    // Programming one word takes 6000 cycles: 0 passes is too early, 20000
    // passes are long past, with no peripheral access in between, so only the
    // fault itself can notice that the command has ended.
    for (const Case c : {Case{0, StopReason::Violation}, Case{20000, StopReason::PcReached}}) {
        SCOPED_TRACE(c.spin);
        TempDir dir;
        // The same source is assembled twice for the same base address: the ELF file supplies the
        // symbols and the raw bytes go into memory, so the address of done fits the loaded code.
        assemble_elf(program_then_read(c.spin), dir.file("ram.elf"), MemoryMap::RAM_BASE);
        Board b;
        b.machine().reset();
        b.memory().write_memory(MemoryMap::RAM_BASE, assemble(program_then_read(c.spin), MemoryMap::RAM_BASE));
        b.images().load_symbols(dir.file("ram.elf"));
        // 0x1DF is System mode with all interrupts and asynchronous aborts masked. Together with
        // the pc it replaces the reset state, which would start at 0, in flash.
        b.cpu().set_cpsr(0x1DFu);
        b.cpu().set_reg(15, MemoryMap::RAM_BASE);
        // 20000 passes of two instructions are about 40,000, well within the limit, so the long
        // case ends at done.
        const RunResult r = b.machine().run_until_pc(b.images().address_of("done"), limits(200'000));
        EXPECT_EQ(r.reason, c.expected) << r;
        if (c.expected == StopReason::Violation)
            EXPECT_NE(r.message.find("while a flash command runs"), std::string::npos) << r.message;
        else
            EXPECT_EQ(b.cpu().reg(4), 0x12345678u);
    }
}

// Sends the bytes 1 to 10 on SCI1, counting each in r2 before and r5 after the
// write to TD, and reads FLR once per byte.
const char *COUNT_OUT = R"(
    ldr r1, =0xFFF7E400
    mov r0, #1
    str r0, [r1]             @ GCR0: out of reset
    ldr r0, =0x030000A2      @ GCR1: async, internal clock, RX/TX on, ready
    str r0, [r1, #4]
    mov r0, #6
    str r0, [r1, #0x3c]      @ PIO0: RX and TX pins
    mov r2, #0
    mov r5, #0
loop:
    add r2, r2, #1
    ldr r3, [r1, #0x1c]      @ FLR
    str r2, [r1, #0x38]      @ TD
    add r5, r5, #1
    cmp r2, #10
    bne loop
done: b done
.ltorg)";

TEST(BoardRun, AStopAskedForInsideAnAccessResumesWithoutRepeatingInstructions)
{
    // Each way of stopping in the middle of the loop's block, with and without
    // a watched address (which changes how the engine translates).
    for (const bool watched : {false, true}) {
        // The three ways stop the fifth round at different points: the write of byte 5, the fifth
        // read of FLR, and an instruction count. Nine instructions of setup and four rounds of six
        // make 33, so 37 falls inside the fifth round.
        for (int how = 0; how < 3; ++how) {
            SCOPED_TRACE(std::to_string(how) + (watched ? " watched" : ""));
            BoardOptions o;
            o.line = kestrel::board::LineMode::Fast;
            auto b = board_with(COUNT_OUT, o);
            if (watched)
                b->debugger().watch_pc(b->images().address_of("loop"));
            RunResult r{};
            if (how == 0)
                r = b->line().run_until_output(std::string(1, '\x05'), limits(10'000));
            else if (how == 1)
                r = b->line().run_until_polls(5, limits(10'000));
            else
                r = b->machine().run_for(37, limits(10'000));
            EXPECT_NE(r.reason, StopReason::Budget) << r;
            ASSERT_EQ(b->machine().run_until_pc(b->images().address_of("done"), limits(10'000)).reason,
                      StopReason::PcReached);
            // r2 is counted before the write and r5 after it. An instruction repeated or skipped
            // on resuming would push one of them off ten or change the bytes sent.
            EXPECT_EQ(b->cpu().reg(2), 10u);
            EXPECT_EQ(b->cpu().reg(5), 10u);
            EXPECT_EQ(b->line().output(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a"));
            if (watched) {
                // Resuming in the middle of the block must not count the round that was
                // interrupted a second time.
                EXPECT_EQ(b->debugger().pc_hits(b->images().address_of("loop")), 10u);
            }
        }
    }
}

TEST(BoardObservation, CountsRegisterAccessesAndInstructionHits)
{
    // r5 starts at 3, so the loop makes three passes, each with one read of FLR at offset 0x1C and
    // one write to TD at 0x38.
    auto b = board_with(R"(
    ldr r1, =0xFFF7E400
    mov r5, #3
loop:
    ldr r2, [r1, #0x1c]      @ FLR
    str r2, [r1, #0x38]      @ TD
    subs r5, r5, #1
    bne loop
done: b done
.ltorg)");
    b->debugger().watch_pc(b->images().address_of("loop"));
    ASSERT_EQ(b->machine().run_until_pc(b->images().address_of("done"), limits(1000)).reason, StopReason::PcReached);
    EXPECT_EQ(b->memory().accesses(SCI1_BASE + 0x1C).reads, 3u);
    EXPECT_EQ(b->memory().accesses(SCI1_BASE + 0x1C).writes, 0u);
    EXPECT_EQ(b->memory().accesses(SCI1_BASE + 0x38).writes, 3u);
    // With a length the count covers the whole range: the three FLR reads are the only reads in
    // it, since TD is only written.
    EXPECT_EQ(b->memory().accesses(SCI1_BASE, 0x100).reads, 3u);
    EXPECT_EQ(b->debugger().pc_hits(b->images().address_of("loop")), 3u);
}

} // namespace
