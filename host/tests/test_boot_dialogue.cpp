// The boot sequence of the real firmware on the board: the dialogue, the
// autoboot window and the hand-off state, a key opening the menu, an
// application that returns, the start-up path of each reset cause, and the
// failure stops before main.
#include "harness.hpp"

#include "HL_reg_map.h"
#include "bl_config.h"
#include "system.hpp"
#include "vim.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kestrel::test;
using kestrel::board::LineMode;
using kestrel::board::Mode;
using kestrel::board::ResetCause;

constexpr std::uint32_t CPSR_MODE = 0x1Fu, CPSR_F = 0x40u, CPSR_I = 0x80u;
constexpr std::uint32_t SYSTEM_STACK_TOP = 0x08001000u;
// FLR reads stand for polls and RD reads for bytes taken, so the tests measure the autoboot wait
// by register accesses and not by time.
constexpr std::uint32_t FLR = SCI1_BASE + 0x1Cu, RD = SCI1_BASE + 0x34u;

// Looks an address up in the firmware's symbols. An address without a symbol gives "?", so a stray
// pc fails the comparison with a readable value instead of dereferencing an empty result.
std::string function_at(Board &b, std::uint32_t pc)
{
    const auto s = b.images().firmware()->at(pc);
    return s ? s->name : "?";
}

// One boot is followed through successive stops: entry of the wait, return from it, the
// application's first instruction, then the menu. Each stage continues from the state the last one
// left, so the order of the runs matters.
TEST(BootDialogue, WithoutAKeyTheApplicationIsEnteredAfterExactlyTheWindowsPolls)
{
    BoardOptions o;
    o.line = LineMode::Fast; // every byte out as soon as it is written
    auto b = make_board(o);
    // The first call of UART_getChar is main's autoboot wait.
    ASSERT_EQ(b->machine().run_until_pc(b->images().address_of("UART_getChar"), limits(20'000'000)).reason,
              StopReason::PcReached);
    EXPECT_EQ(b->line().output(), PROMPT) << "the prompt is out before the window opens";
    // Baselines at the entry of the wait: reads of FLR and RD made earlier in the boot drop out of
    // the differences checked below.
    const std::uint64_t polls = b->memory().accesses(FLR).reads, takes = b->memory().accesses(RD).reads;
    // At a function's first instruction r14 still holds the return address. Running to it stops
    // just after the wait ends, while r0 still carries the result.
    const std::uint32_t back_in_main = b->cpu().reg(14);
    ASSERT_EQ(b->machine().run_until_pc(back_in_main, limits(200'000'000)).reason, StopReason::PcReached);
    EXPECT_EQ(static_cast<std::int32_t>(b->cpu().reg(0)), -1);
    EXPECT_EQ(b->memory().accesses(FLR).reads - polls, AUTOBOOT_TIMEOUT_POLLS);
    // An unchanged RD count shows that the timeout path took nothing from the receiver.
    EXPECT_EQ(b->memory().accesses(RD).reads, takes);

    ASSERT_EQ(b->machine().run_until_pc(APP_START_ADDRESS, limits(20'000'000)).reason, StopReason::PcReached);
    EXPECT_EQ(b->line().output(), std::string(PROMPT) + RUNNING_APP);
    const std::uint32_t cpsr = b->cpu().cpsr();
    EXPECT_EQ(cpsr & CPSR_MODE, static_cast<std::uint32_t>(Mode::System));
    EXPECT_EQ(cpsr & (CPSR_I | CPSR_F), CPSR_I | CPSR_F) << "IRQ and FIQ masked";
    // The stack grows downwards, so sp may lie from 0x08000FC0 (the top less 64 bytes) up to
    // 0x08001000 itself.
    const std::uint32_t sp = b->cpu().reg(13);
    EXPECT_LE(sp, SYSTEM_STACK_TOP);
    EXPECT_GE(sp, SYSTEM_STACK_TOP - 64) << "the System stack, less main's small frame";
    // A link register inside main shows the application was entered as a call, which is what lets
    // it return to the menu further down.
    EXPECT_EQ(function_at(*b, b->cpu().reg(14)), "main") << "returns into main";
    // The size is carried by a symbol's address: the value looked up is itself the number of
    // bytes, not a place to read it from.
    const std::uint32_t size = b->images().address_of("apiLoadSize");
    EXPECT_EQ(b->memory().read_memory(b->images().address_of("apiRunStart"), size),
              b->memory().read_memory(b->images().address_of("apiLoadStart"), size))
        << "the RAM copy of flashAPI equals its stored image";
    // CP15 register c1 is the system control register, whose bit 0 enables the MPU.
    EXPECT_NE(b->cpu().cp15(1, 0, 0, 0) & 1u, 0u) << "MPU on";

    // The sample application greets and returns: the menu, IRQ still masked.
    ASSERT_EQ(b->machine().run_until_pc(b->images().address_of("UpdaterUART"), limits(20'000'000)).reason,
              StopReason::PcReached);
    EXPECT_EQ(b->line().output(), std::string(PROMPT) + RUNNING_APP + APP_GREETING);
    EXPECT_NE(b->cpu().cpsr() & CPSR_I, 0u);
    // Waits for the rule that closes the menu, so the whole menu is in the output before its
    // heading is searched for.
    ASSERT_EQ(b->line()
                  .run_until_output("=======================================================\r\n\n", limits(20'000'000))
                  .reason,
              StopReason::OutputMatched);
    // rfind gives the last heading. Its offset equals the combined length of prompt, running
    // message and greeting, so the heading follows the greeting directly and no second menu has
    // been printed.
    EXPECT_EQ(
        b->line().output().rfind("\r\n================== Main Menu ==========================\r\n", std::string::npos),
        std::string(PROMPT).size() + std::string(RUNNING_APP).size() + std::string(APP_GREETING).size());
}

struct KeyCase {
    const char *name;
    std::uint8_t key;
    bool before_the_window; // sent as soon as main starts, before SCI1 is set up
};

// GoogleTest finds this by argument lookup and prints the case's name in messages instead of the
// raw bytes of the struct.
void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }

class BootKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(BootKey, AnyByteOpensTheMenuAndIsConsumed)
{
    const KeyCase &c = GetParam();
    BoardOptions o;
    o.line = LineMode::Paced;
    auto b = make_board(o);
    // The watch is set before the board runs, so the zero hits expected at the end cover the whole
    // boot.
    b->debugger().watch_pc(APP_START_ADDRESS);
    if (c.before_the_window) {
        // Here the byte is on the line before the receiver is configured, yet it must still count
        // as the key once the wait begins.
        boot_to_main(*b);
        b->line().feed(std::string(1, static_cast<char>(c.key)));
    } else {
        boot_to_prompt(*b);
        // Lets some polls go by first, so the key arrives while the wait is in progress and not at
        // its opening.
        ASSERT_EQ(b->line().run_until_polls(1000, limits(1'000'000)).reason, StopReason::PollsReached);
        // Building the string from a count and a character keeps a NUL key as one byte; a C string
        // would end at it and send nothing.
        b->line().feed(std::string(1, static_cast<char>(c.key)));
    }
    ASSERT_EQ(b->machine().run_until_pc(b->images().address_of("UpdaterUART"), limits(50'000'000)).reason,
              StopReason::PcReached);
    // The menu comes up and waits for a key of its own: the byte did not select anything.
    ASSERT_EQ(b->line()
                  .run_until_output("=======================================================\r\n\n", limits(50'000'000))
                  .reason,
              StopReason::OutputMatched)
        << b->line().output();
    // No further key is sent, so these polls find nothing. If the autoboot wait had left the byte
    // behind, the menu would take it here and leave its own wait.
    ASSERT_EQ(b->line().run_until_polls(100'000, limits(10'000'000)).reason, StopReason::PollsReached);
    EXPECT_EQ(b->memory().accesses(RD).reads, 1u) << "the one byte, taken by the autoboot wait";
    EXPECT_EQ(b->debugger().pc_hits(APP_START_ADDRESS), 0u);
    EXPECT_EQ(b->line().output().find(RUNNING_APP), std::string::npos);
    // rfind with position 0 can match only at the start, so this checks that the output begins
    // with the prompt.
    EXPECT_EQ(b->line().output().rfind(PROMPT, 0), 0u);
    const kestrel::board::Symbol get_key = *b->images().symbol("UART_getKey");
    EXPECT_GE(b->cpu().pc(), get_key.address);
    EXPECT_LT(b->cpu().pc(), get_key.address + get_key.size) << "waiting in the menu for its own key";
}

// NUL and 0xFF are the values easily mistaken for "no byte" or for the timeout's -1. The digit
// would show up as a menu choice if it were not consumed.
INSTANTIATE_TEST_SUITE_P(Table, BootKey,
                         ::testing::Values(KeyCase{"nul", 0x00, false}, KeyCase{"ff", 0xFF, false},
                                           KeyCase{"digit_one", '1', false}, KeyCase{"carriage_return", '\r', false},
                                           KeyCase{"letter", 'q', false}, KeyCase{"before_the_window", '\r', true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The start-up steps expected for one reset cause. The test infers each from its traces in the
// board model: writes to registers that step sets up, or the RAM initialisation counter.
struct CauseCase {
    ResetCause cause;
    bool ram_init;    // _memInit_
    bool lock_test;   // the power-on PLL lock test (the only writer of PLLCTL3)
    bool system_init; // clocks, pins, flash wait states
    bool vim_esm;     // vimInit and esmInit
};

void PrintTo(const CauseCase &c, std::ostream *os) { *os << kestrel::board::to_string(c.cause); }

class BootResetCause : public ::testing::TestWithParam<CauseCase> {};

TEST_P(BootResetCause, TakesItsStartUpPath)
{
    const CauseCase &c = GetParam();
    BoardOptions o;
    o.reset_cause = c.cause;
    o.line = LineMode::Fast;
    auto b = make_board(o);
    // Counting starts here, so the expectations below see only the accesses made by start-up code
    // on its way to main.
    b->memory().clear_access_counts();
    // The initialisation counter is compared by difference, so whatever it held before the run
    // does not matter.
    const unsigned inits = b->system1().ram_inits();
    boot_to_main(*b);
    EXPECT_EQ(b->system1().ram_inits() - inits, c.ram_init ? 1u : 0u);
    EXPECT_EQ(b->memory().accesses(SYS2_BASE + 0x00).writes > 0, c.lock_test) << "PLLCTL3";
    EXPECT_EQ(b->memory().accesses(SYS1_BASE + 0x70).writes > 0, c.system_init) << "PLLCTL1";
    EXPECT_EQ(b->memory().accesses(SYS1_BASE + 0x88).writes > 0, c.system_init) << "LPOMONCTL";
    EXPECT_EQ(b->memory().accesses(IOMM_BASE + 0x110, 4 * 48).writes > 0, c.system_init) << "PINMMR";
    EXPECT_EQ(b->memory().accesses(FLASH_WRAPPER_BASE).writes > 0, c.system_init) << "FRDCNTL";
    // Exactly one write per four-byte entry of the VIM table when it is set up; a partial or
    // repeated fill would fail as well as a missing one.
    EXPECT_EQ(b->memory().accesses(VIM_RAM_BASE, 4 * kestrel::board::VimRam::ENTRIES).writes,
              c.vim_esm ? kestrel::board::VimRam::ENTRIES : 0u);
    EXPECT_EQ(b->memory().accesses(ESM_BASE + 0x38).writes, c.vim_esm ? 1u : 0u) << "EKR";
    EXPECT_EQ(b->memory().accesses(SYS1_BASE + 0xE4).reads, 1u) << "SYSESR read once";
    EXPECT_NE(b->cpu().cp15(1, 0, 0, 0) & 1u, 0u) << "MPU on for every cause";
    // main still copies the flash code, sets up GIO and SCI1 and prompts.
    boot_to_prompt(*b);
}

// Three groups: power-on does everything, debug and external resets skip only the lock test, and
// the remaining causes skip all four steps.
INSTANTIATE_TEST_SUITE_P(Table, BootResetCause,
                         ::testing::Values(CauseCase{ResetCause::PowerOn, true, true, true, true},
                                           CauseCase{ResetCause::Debug, true, false, true, true},
                                           CauseCase{ResetCause::External, true, false, true, true},
                                           CauseCase{ResetCause::Cpu, false, false, false, false},
                                           CauseCase{ResetCause::Software, false, false, false, false},
                                           CauseCase{ResetCause::Watchdog, false, false, false, false},
                                           CauseCase{ResetCause::Watchdog2, false, false, false, false},
                                           CauseCase{ResetCause::Osc, false, false, false, false},
                                           CauseCase{ResetCause::None, false, false, false, false}),
                         [](const auto &info) { return std::string(kestrel::board::to_string(info.param.cause)); });

class BootKeepsRam : public ::testing::TestWithParam<ResetCause> {};

// A reset that keeps RAM (no hardware RAM initialisation): whatever RAM held,
// main finds .data at its stored values and .bss cleared.
TEST_P(BootKeepsRam, StartUpSetsDataAndClearsBss)
{
    BoardOptions o;
    o.line = LineMode::Fast;
    auto b = make_board(o);
    boot_to_prompt(*b);
    // The linker's symbols mark the section bounds by their addresses, so sizes come from
    // subtracting them.
    const std::uint32_t data = b->images().address_of("__data_start__"), bss = b->images().address_of("__bss_start__");
    const std::uint32_t data_size = b->images().address_of("__data_end__") - data,
                        bss_size = b->images().address_of("__bss_end__") - bss;
    // With an empty .bss the last comparison would hold without testing anything.
    ASSERT_GT(bss_size, 0u);
    const std::uint32_t inits = b->system1().ram_inits();
    // The fill runs from the start of .data to the end of .bss, including any gap, and relies on
    // .data lying below .bss. 0xA5 is not zero, so a byte start-up fails to clear stands out.
    b->memory().write_memory(data, std::vector<std::uint8_t>(bss + bss_size - data, 0xA5));
    // The same board is reset rather than a new one made, so the pattern is still in RAM when
    // start-up runs again.
    b->machine().reset(GetParam());
    boot_to_main(*b);
    // A hardware initialisation would have wiped the pattern, and the checks below would then say
    // nothing about the start-up code.
    EXPECT_EQ(b->system1().ram_inits(), inits) << "RAM kept over the reset";
    EXPECT_EQ(b->memory().read_memory(data, data_size),
              b->memory().read_memory(b->images().address_of("__data_load__"), data_size));
    EXPECT_EQ(b->memory().read_memory(bss, bss_size), std::vector<std::uint8_t>(bss_size, 0));
}

INSTANTIATE_TEST_SUITE_P(Table, BootKeepsRam, ::testing::Values(ResetCause::Software, ResetCause::Cpu),
                         [](const auto &info) { return std::string(kestrel::board::to_string(info.param)); });

// One set of faults present at reset, with the function start-up is expected to loop in.
struct StopCase {
    const char *name;
    ResetCause cause;
    bool pll_lock;
    std::uint32_t esm_group3;
    const char *stuck_in; // nullptr: reaches main
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class BootFailure : public ::testing::TestWithParam<StopCase> {};

TEST_P(BootFailure, StopsBeforeMainAndPrintsNothing)
{
    const StopCase &c = GetParam();
    BoardOptions o;
    o.reset_cause = c.cause;
    o.pll_lock = c.pll_lock;
    o.esm_group3 = c.esm_group3;
    o.line = LineMode::Fast;
    auto b = make_board(o);
    // One run serves both outcomes: a boot that gets through stops at main, while one caught in a
    // failure loop uses up the instruction budget. Budget is therefore the expected result for the
    // stuck cases.
    const RunResult r = b->machine().run_until_pc(b->images().address_of("main"), limits(60'000'000));
    if (c.stuck_in == nullptr) {
        EXPECT_EQ(r.reason, StopReason::PcReached) << r;
        return;
    }
    EXPECT_EQ(r.reason, StopReason::Budget) << r;
    // The pc at the moment the budget ran out tells which loop held the processor.
    EXPECT_EQ(function_at(*b, b->cpu().pc()), c.stuck_in);
    EXPECT_EQ(b->line().output(), "");
    EXPECT_EQ(b->memory().accesses(SCI1_BASE, 0x100).writes, 0u) << "SCI1 never touched";
    // Only a power-on runs the lock test, and each attempt writes PLLCTL3 once, so the write count
    // is the number of attempts.
    if (!c.pll_lock && c.cause == ResetCause::PowerOn) {
        EXPECT_EQ(b->memory().accesses(SYS2_BASE + 0x00).writes, 5u) << "five lock attempts";
    }
}

// The ESM rows use bit 2 and bit 31, so the stop is not tied to one channel. The last two rows
// carry the same kinds of fault under causes that must still reach main.
INSTANTIATE_TEST_SUITE_P(
    Table, BootFailure,
    ::testing::Values(StopCase{"pll_lock_fails_at_power_on", ResetCause::PowerOn, false, 0, "handlePLLLockFail"},
                      StopCase{"esm_group3_at_power_on", ResetCause::PowerOn, true, 0x4, "esmGroup3Notification"},
                      StopCase{"esm_group3_at_external_reset", ResetCause::External, true, 0x80000000u,
                               "esmGroup3Notification"},
                      // Only a power-on tests the lock; a software reset checks nothing.
                      StopCase{"pll_lock_fails_at_external_reset", ResetCause::External, false, 0, nullptr},
                      StopCase{"esm_group3_at_software_reset", ResetCause::Software, true, 0x4, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
