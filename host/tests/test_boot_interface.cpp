// The boot module's routines that nothing in the bootloader calls: the
// force-update pin test and the interrupt-mask status, on the real firmware.
#include "harness.hpp"

#include "HL_reg_map.h"
#include "gio.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kestrel::test;

struct PinCase {
    bool a7_high;
    std::uint32_t expected;
};

class ForceUpdatePin : public ::testing::TestWithParam<PinCase> {};

TEST_P(ForceUpdatePin, LowPinRequestsAnUpdateAndOtherPinsKeepTheirSetUp)
{
    BoardOptions o;
    o.gpio_a7_high = GetParam().a7_high;
    o.line = kestrel::board::LineMode::Fast;
    auto board = make_board(o);
    boot_to_prompt(*board); // gioInit has run: bits 3 and 4 of port A are outputs
    // Port A's registers, read from the model without going through the CPU.
    auto port_a = [&](std::uint32_t reg) {
        std::uint32_t v = 0;
        EXPECT_TRUE(board->gio().read(GIO_PORTA_BASE - GIO_BASE + reg, 4, v));
        return v;
    };
    const std::uint32_t dir = offsetof(gioPORT_t, DIR), psl = offsetof(gioPORT_t, PSL);
    const std::uint32_t dir_before = port_a(dir);
    const std::uint32_t psl_before = port_a(psl);
    ASSERT_EQ(dir_before & 0x18u, 0x18u);

    const CallResult c = board->machine().call(board->images().address_of("CheckGPIOForceUpdate"), {}, limits(100'000));
    ASSERT_TRUE(c.ok()) << c.run;
    EXPECT_EQ(c.r0, GetParam().expected);
    EXPECT_EQ(port_a(dir), dir_before & ~0x80u);
    EXPECT_EQ(port_a(psl), psl_before | 0x80u);
}

INSTANTIATE_TEST_SUITE_P(Levels, ForceUpdatePin,
                         ::testing::Values(PinCase{false, 1u}, PinCase{true, 0u}),
                         [](const auto &info) { return info.param.a7_high ? "High" : "Low"; });

TEST(InterruptMask, StatusShowsOnlyTheIrqAndFiqMaskBits)
{
    auto board = make_board();
    boot_to_main(*board);
    // Calls run with IRQ and FIQ masked: both bits, and nothing else of the CPSR.
    const CallResult c = board->machine().call(board->images().address_of("IntMasterStatusGet"), {}, limits(10'000));
    ASSERT_TRUE(c.ok()) << c.run;
    EXPECT_EQ(c.r0, 0xC0u);
}

} // namespace
