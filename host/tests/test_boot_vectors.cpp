// The real image's exception vectors and mode stacks: each exception taken
// while the bootloader runs reaches its own entry of the application's table,
// and after start-up every mode's stack pointer is at its own top.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kestrel::test;
using kestrel::board::Mode;

constexpr std::uint32_t CODE = 0x0807F000u; // RAM the firmware leaves alone

struct VectorCase {
    const char *name;
    std::string code; // raises the exception at CODE; empty: enter the data abort vector
    std::uint32_t entry; // of the application's table
    Mode mode;
};
void PrintTo(const VectorCase &c, std::ostream *os) { *os << c.name; }

class BootVector : public ::testing::TestWithParam<VectorCase> {};

// With the sample application in flash, whose handlers each loop at their own
// address, an exception forwarded to the wrong entry never reaches the right one.
TEST_P(BootVector, ReachesTheApplicationsEntry)
{
    const VectorCase &c = GetParam();
    auto b = make_board(BoardOptions{}, true);
    boot_to_main(*b);
    if (c.code.empty()) {
        b->cpu().set_cpsr((b->cpu().cpsr() & ~0x1Fu) | static_cast<std::uint32_t>(c.mode));
        b->cpu().set_reg(15, 0x00000010u);
    } else {
        b->memory().write_memory(CODE, assemble(c.code, CODE));
        b->cpu().set_reg(15, CODE);
    }
    const RunResult r = b->machine().run_until_pc(c.entry, limits(1'000));
    ASSERT_EQ(r.reason, StopReason::PcReached) << r << " pc " << std::hex << b->cpu().pc();
    EXPECT_EQ(b->cpu().cpsr() & 0x1Fu, static_cast<std::uint32_t>(c.mode));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BootVector,
    ::testing::Values(VectorCase{"undefined", ".word 0xe7f000f0", 0x00020024u, Mode::Undefined},
                      VectorCase{"svc", "svc #0", 0x00020028u, Mode::Supervisor},
                      VectorCase{"prefetch_abort", "bkpt #0", 0x0002002Cu, Mode::Abort},
                      // The image's MPU set-up covers every address, so no access the
                      // board models aborts: entered at the vector as the core would.
                      VectorCase{"data_abort", "", 0x00020030u, Mode::Abort}),
    [](const auto &info) { return std::string(info.param.name); });

// Every mode's banked stack pointer at its own top when main starts.
TEST(BootStacks, EveryModeAtItsOwnTop)
{
    auto b = make_board(BoardOptions{}, false);
    boot_to_main(*b);
    const struct {
        Mode mode;
        std::uint32_t top;
    } stacks[] = {{Mode::System, 0x08001000u}, {Mode::Supervisor, 0x08001100u}, {Mode::Fiq, 0x08001200u},
                  {Mode::Irq, 0x08001300u},    {Mode::Abort, 0x08001400u},      {Mode::Undefined, 0x08001500u}};
    for (const auto &s : stacks) {
        EXPECT_EQ(b->cpu().banked_sp(s.mode), s.top) << "mode 0x" << std::hex << static_cast<unsigned>(s.mode);
    }
}

} // namespace
