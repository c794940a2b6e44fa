// Peripheral models other than SCI1: GIO pin levels, the system module's
// reset source, clock sources and memory initialisation, the pin-mux lock,
// the VIM and the ESM.
#include "harness.hpp"

#include "HL_reg_map.h"
#include "esm.hpp"
#include "gio.hpp"
#include "iomm.hpp"
#include "system.hpp"
#include "vim.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

using namespace kestrel::board;
using namespace kestrel::test;

constexpr std::uint32_t off(std::size_t o) { return static_cast<std::uint32_t>(o); }

std::uint32_t rd(Peripheral &p, std::size_t o)
{
    std::uint32_t v = 0;
    EXPECT_TRUE(p.read(off(o), 4, v)) << p.name() << " +" << o;
    return v;
}

void wr(Peripheral &p, std::size_t o, std::uint32_t v) { EXPECT_TRUE(p.write(off(o), 4, v)) << p.name() << " +" << o; }

constexpr std::size_t PORTA = GIO_PORTA_BASE - GIO_BASE;

TEST(GioModel, PinsReadDriveOrPullAndA7FromOutside)
{
    struct Case {
        bool a7_high;
        std::uint32_t dir, dout, puldis, psl;
        std::uint32_t din;
    };
    const Case cases[] = {
        {true, 0x00, 0x00, 0x00, 0x00, 0x80},  // pull-downs, A7 driven high
        {false, 0x00, 0x00, 0x00, 0xFF, 0x7F}, // pull-ups, A7 driven low wins
        {true, 0x18, 0x18, 0x00, 0x00, 0x98},  // gioInit: bits 3 and 4 outputs high
        {true, 0x18, 0x08, 0x03, 0x03, 0x88},  // pulls disabled read 0; outputs read back
    };
    for (const Case &c : cases) {
        Gio gio(c.a7_high);
        wr(gio, offsetof(gioBASE_t, GCR0), 1);
        wr(gio, PORTA + offsetof(gioPORT_t, DIR), c.dir);
        wr(gio, PORTA + offsetof(gioPORT_t, DOUT), c.dout);
        wr(gio, PORTA + offsetof(gioPORT_t, PULDIS), c.puldis);
        wr(gio, PORTA + offsetof(gioPORT_t, PSL), c.psl);
        EXPECT_EQ(rd(gio, PORTA + offsetof(gioPORT_t, DIN)), c.din) << std::hex << c.dir << " " << c.psl;
    }
    Gio held(true);
    wr(held, PORTA + offsetof(gioPORT_t, DIR), 0xFF); // module still in reset
    EXPECT_EQ(rd(held, PORTA + offsetof(gioPORT_t, DIR)), 0u) << "writes ignored while GCR0 = 0";
}

TEST(SystemModel, ClockSourcesAreValidWhenEnabledAndPllsOnlyWhenTheyLock)
{
    for (const bool locks : {true, false}) {
        SystemFrame1 sys(POWERON_RESET, locks, [] {});
        EXPECT_EQ(rd(sys, offsetof(systemBASE1_t, SYSESR)), POWERON_RESET);
        const std::uint32_t plls = SYS_CS_PLL1 | SYS_CS_PLL2;
        EXPECT_EQ(rd(sys, offsetof(systemBASE1_t, CSVSTAT)) & plls, 0u) << "PLLs off out of reset";
        wr(sys, offsetof(systemBASE1_t, CSDISCLR), plls);
        EXPECT_EQ(rd(sys, offsetof(systemBASE1_t, CSVSTAT)) & plls, locks ? plls : 0u);
        const std::uint32_t slips = SYS_GLBSTAT_RFSLIP | SYS_GLBSTAT_FBSLIP;
        EXPECT_EQ(rd(sys, offsetof(systemBASE1_t, GLBSTAT)) & slips, locks ? 0u : slips);
        wr(sys, offsetof(systemBASE1_t, CSDISSET), plls);
        EXPECT_EQ(rd(sys, offsetof(systemBASE1_t, CSDIS)) & plls, plls);
        wr(sys, offsetof(systemBASE1_t, GLBSTAT), slips); // write 1 to clear, PLLs off
        EXPECT_EQ(rd(sys, offsetof(systemBASE1_t, GLBSTAT)) & slips, 0u);
    }
}

TEST(SystemModel, MemoryInitNeedsTheKeyAndTheRamSelected)
{
    unsigned inits = 0;
    SystemFrame1 sys(NO_RESET, true, [&] { ++inits; });
    wr(sys, offsetof(systemBASE1_t, MSINENA), SYS_MSINENA_CPU_RAM);
    EXPECT_EQ(inits, 0u) << "no key yet";
    EXPECT_EQ(rd(sys, offsetof(systemBASE1_t, MSTCGSTAT)) & SYS_MSTCGSTAT_MINIDONE, 0u);
    wr(sys, offsetof(systemBASE1_t, MINITGCR), SYS_MINITGCR_ENABLE);
    EXPECT_EQ(inits, 1u);
    EXPECT_NE(rd(sys, offsetof(systemBASE1_t, MSTCGSTAT)) & SYS_MSTCGSTAT_MINIDONE, 0u);
    wr(sys, offsetof(systemBASE1_t, MSTCGSTAT), SYS_MSTCGSTAT_MINIDONE);
    EXPECT_EQ(rd(sys, offsetof(systemBASE1_t, MSTCGSTAT)) & SYS_MSTCGSTAT_MINIDONE, 0u);
}

TEST(SystemModel, MemoryInitOnTheBoardZeroesTheRam)
{
    TempDir dir;
    assemble_elf(R"(
    ldr r0, =0xFFFFFF5C
    mov r1, #0xA
    str r1, [r0]            @ MINITGCR: enable
    mov r1, #1
    str r1, [r0, #4]        @ MSINENA: CPU RAM
    ldr r2, =0xFFFFFF68
wait:
    ldr r1, [r2]            @ MSTCGSTAT
    tst r1, #0x100
    beq wait
done: b done
.ltorg)",
                 dir.file("t.elf"));
    Board b;
    b.load_firmware(dir.file("t.elf"));
    b.reset(ResetCause::PowerOn);
    EXPECT_NE(b.read_u32(Board::RAM_BASE + 0x100), 0u) << "power-on RAM holds a pattern";
    ASSERT_EQ(b.run_until_symbol("done", limits(10'000)).reason, StopReason::PcReached);
    const std::vector<std::uint8_t> ram = b.read_memory(Board::RAM_BASE, Board::RAM_SIZE);
    EXPECT_EQ(std::count(ram.begin(), ram.end(), 0), static_cast<long>(Board::RAM_SIZE));
    // A warm reset keeps RAM as it was.
    b.write_u32(Board::RAM_BASE + 0x40, 0xCAFEF00Du);
    b.reset(ResetCause::Software);
    EXPECT_EQ(b.read_u32(Board::RAM_BASE + 0x40), 0xCAFEF00Du);
}

TEST(IommModel, PinMuxWritesTakeEffectOnlyWhileUnlocked)
{
    Iomm iomm;
    const std::size_t pinmmr3 = offsetof(iommBASE_t, PINMMR) + 3 * 4;
    const std::uint32_t reset_value = rd(iomm, pinmmr3);
    wr(iomm, pinmmr3, 0x02020202u);
    EXPECT_EQ(rd(iomm, pinmmr3), reset_value);
    EXPECT_EQ(iomm.locked_writes(), 1u);
    wr(iomm, offsetof(iommBASE_t, KICK_REG0), IOMM_KICK0_UNLOCK);
    wr(iomm, pinmmr3, 0x02020202u);
    EXPECT_EQ(rd(iomm, pinmmr3), reset_value) << "both keys are needed";
    wr(iomm, offsetof(iommBASE_t, KICK_REG1), IOMM_KICK1_UNLOCK);
    wr(iomm, pinmmr3, 0x02020202u);
    EXPECT_EQ(rd(iomm, pinmmr3), 0x02020202u);
}

TEST(VimModel, VectorRegistersOfferThePhantomVectorAndMasksSetAndClear)
{
    VimRam ram;
    Vim vim(ram);
    wr(ram, 0, 0x00001234u);
    EXPECT_EQ(rd(vim, offsetof(vimBASE_t, IRQVECREG)), 0x00001234u);
    EXPECT_EQ(rd(vim, offsetof(vimBASE_t, FIQVECREG)), 0x00001234u);
    EXPECT_EQ(rd(vim, offsetof(vimBASE_t, CHANCTRL) + 4), 0x04050607u) << "request n on channel n at reset";
    wr(vim, offsetof(vimBASE_t, REQMASKSET) + 4, 0xF0u);
    wr(vim, offsetof(vimBASE_t, REQMASKCLR) + 4, 0x30u);
    EXPECT_EQ(rd(vim, offsetof(vimBASE_t, REQMASKSET) + 4), 0xC0u);
    std::uint32_t v;
    EXPECT_FALSE(ram.read(4 * VimRam::ENTRIES, 4, v)) << "past the last vector";
}

TEST(EsmModel, GroupThreeStatusComesFromTheBoardAtEveryReset)
{
    Esm esm(0x8u);
    EXPECT_EQ(rd(esm, offsetof(esmBASE_t, SR1) + 8), 0x8u);
    wr(esm, offsetof(esmBASE_t, SR1) + 8, 0x8u); // write 1 to clear
    EXPECT_EQ(rd(esm, offsetof(esmBASE_t, SR1) + 8), 0u);
    esm.reset();
    EXPECT_EQ(rd(esm, offsetof(esmBASE_t, SR1) + 8), 0x8u);
    wr(esm, offsetof(esmBASE_t, IESR4), 0x11u);
    wr(esm, offsetof(esmBASE_t, IECR4), 0x01u);
    EXPECT_EQ(rd(esm, offsetof(esmBASE_t, IECR4)), 0x10u);
}

} // namespace
