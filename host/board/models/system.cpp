// System module model, frames 1 and 2.
#include "system.hpp"

#include "HL_reg_map.h"
#include "reg_util.hpp"

#include <utility>

namespace kestrel::board {

namespace {
// A set bit turns its source off: 0xCE is 1100 1110, so bits 0, 4 and 5 are clear and those
// sources run.
constexpr std::uint32_t CSDIS_RESET = 0xCEu; // only the oscillator and the LPOs run
constexpr std::uint32_t CLKCNTL_RESET = 0x01010000u; // VCLK = VCLK2 = HCLK / 2
constexpr std::uint32_t SOURCES = 0xFFu;
constexpr std::uint32_t PLLS = SYS_CS_PLL1 | SYS_CS_PLL2;
constexpr std::uint32_t PLL_SLIPS = SYS_GLBSTAT_RFSLIP | SYS_GLBSTAT_FBSLIP;
constexpr std::uint32_t MSTCGSTAT_MSTDONE = 1u << 0;
// Board-specific identification values (not those of a real part).
constexpr std::uint32_t DEVID_VALUE = 0x8044AD05u;
constexpr std::uint32_t DIEIDL_VALUE = 0x4B455354u; // "KEST"
constexpr std::uint32_t DIEIDH_VALUE = 0x52454C00u; // "REL"

constexpr std::uint32_t CSDIS = KREG(systemBASE1_t, CSDIS), CDDIS = KREG(systemBASE1_t, CDDIS);
constexpr std::uint32_t CSDISCLR = KREG(systemBASE1_t, CSDISCLR), CSVSTAT = KREG(systemBASE1_t, CSVSTAT);
constexpr std::uint32_t MINITGCR = KREG(systemBASE1_t, MINITGCR), MSINENA = KREG(systemBASE1_t, MSINENA);
constexpr std::uint32_t MINISTAT = KREG(systemBASE1_t, MINISTAT), MSTCGSTAT = KREG(systemBASE1_t, MSTCGSTAT);
constexpr std::uint32_t GLBSTAT = KREG(systemBASE1_t, GLBSTAT), SYSESR = KREG(systemBASE1_t, SYSESR);

// Entries made with hook() reach read_hook and write_hook below. CSDISCLR is one, unlike CDDISCLR,
// because clearing a disable bit can start a PLL and the slip flags must follow. CSDISSET can only
// stop sources, so a plain set entry is enough.
constexpr Reg FRAME1_REGS[] = {
    rw("SYSPC1", KREG(systemBASE1_t, SYSPC1)).times(9), // SYSPC1..SYSPC9
    hook("CSDIS", CSDIS).bits(SOURCES).resets_to(CSDIS_RESET),
    set("CSDISSET", KREG(systemBASE1_t, CSDISSET)).of(CSDIS).bits(SOURCES),
    hook("CSDISCLR", CSDISCLR).of(CSDIS),
    rw("CDDIS", CDDIS),
    set("CDDISSET", KREG(systemBASE1_t, CDDISSET)).of(CDDIS),
    clear("CDDISCLR", KREG(systemBASE1_t, CDDISCLR)).of(CDDIS),
    rw("GHVSRC", KREG(systemBASE1_t, GHVSRC)),
    rw("VCLKASRC", KREG(systemBASE1_t, VCLKASRC)),
    rw("RCLKSRC", KREG(systemBASE1_t, RCLKSRC)),
    hook("CSVSTAT", CSVSTAT), // the valid clock sources; read-only
    rw("MSTGCR", KREG(systemBASE1_t, MSTGCR)),
    hook("MINITGCR", MINITGCR).bits(0xFu).resets_to(SYS_MINITGCR_DISABLE),
    hook("MSINENA", MSINENA),
    rw("MSTFAIL", KREG(systemBASE1_t, MSTFAIL)),
    w1c("MSTCGSTAT", MSTCGSTAT).bits(SYS_MSTCGSTAT_MINIDONE | MSTCGSTAT_MSTDONE),
    w1c("MINISTAT", MINISTAT),
    rw("PLLCTL1", KREG(systemBASE1_t, PLLCTL1)),
    rw("PLLCTL2", KREG(systemBASE1_t, PLLCTL2)),
    rw("SYSPC10", KREG(systemBASE1_t, SYSPC10)),
    ro("DIEIDL", KREG(systemBASE1_t, DIEIDL)).resets_to(DIEIDL_VALUE),
    ro("DIEIDH", KREG(systemBASE1_t, DIEIDH)).resets_to(DIEIDH_VALUE),
    rw("LPOMONCTL", KREG(systemBASE1_t, LPOMONCTL)),
    rw("CLKTEST", KREG(systemBASE1_t, CLKTEST)),
    rw("DFTCTRLREG1", KREG(systemBASE1_t, DFTCTRLREG1)),
    rw("DFTCTRLREG2", KREG(systemBASE1_t, DFTCTRLREG2)),
    rw("GPREG1", KREG(systemBASE1_t, GPREG1)),
    rw("SSIR1", KREG(systemBASE1_t, SSIR1)).times(4), // SSIR1..SSIR4
    rw("RAMGCR", KREG(systemBASE1_t, RAMGCR)),
    rw("BMMCR1", KREG(systemBASE1_t, BMMCR1)),
    rw("CPURSTCR", KREG(systemBASE1_t, CPURSTCR)),
    rw("CLKCNTL", KREG(systemBASE1_t, CLKCNTL)).resets_to(CLKCNTL_RESET),
    rw("ECPCNTL", KREG(systemBASE1_t, ECPCNTL)),
    rw("DEVCR1", KREG(systemBASE1_t, DEVCR1)),
    rw("SYSECR", KREG(systemBASE1_t, SYSECR)),
    w1c("SYSESR", SYSESR), // the cause of the last reset: SystemFrame1::reset
    rw("SYSTASR", KREG(systemBASE1_t, SYSTASR)),
    hook("GLBSTAT", GLBSTAT), // slip flags, write 1 to clear
    ro("DEVID", KREG(systemBASE1_t, DEVID)).resets_to(DEVID_VALUE),
    ro("SSIVEC", KREG(systemBASE1_t, SSIVEC)),
    w1c("SSIF", KREG(systemBASE1_t, SSIF)),
};
static_assert(well_formed(FRAME1_REGS));
// The times(9) and times(4) entries assume consecutive words: the ninth starts 8 * 4 = 32 bytes
// after the first, the fourth 3 * 4 = 12.
static_assert(KREG(systemBASE1_t, SYSPC9) == KREG(systemBASE1_t, SYSPC1) + 32u &&
              KREG(systemBASE1_t, SSIR4) == KREG(systemBASE1_t, SSIR1) + 12u);

constexpr Reg FRAME2_REGS[] = {
    rw("PLLCTL3", KREG(systemBASE2_t, PLLCTL3)),
    rw("STCCLKDIV", KREG(systemBASE2_t, STCCLKDIV)),
    rw("CLK2CNTRL", KREG(systemBASE2_t, CLK2CNTRL)),
    rw("VCLKACON1", KREG(systemBASE2_t, VCLKACON1)),
    rw("HCLKCNTL", KREG(systemBASE2_t, HCLKCNTL)),
    w1c("CLKSLIP", KREG(systemBASE2_t, CLKSLIP)),
};
static_assert(well_formed(FRAME2_REGS));
} // namespace

SystemFrame1::SystemFrame1(std::uint32_t reset_flags, bool pll_locks, std::function<void()> ram_init)
    : RegisterModel(FRAME1_REGS), reset_flags_(reset_flags), pll_locks_(pll_locks), ram_init_(std::move(ram_init))
{
    reset();
}

// The cause goes in after the base reset, which would otherwise overwrite it with the table's
// value. reset_flags_ is kept, so later resets report the same cause unless set_reset_flags is
// called before them.
void SystemFrame1::reset()
{
    RegisterModel::reset();
    reg(SYSESR) = reset_flags_;
}

// Computed from CSDIS on each call, so an enabled source is valid at once. With the reset value,
// ~0xCE & 0xFF gives 0x31. A PLL that does not lock is left out even while enabled, so firmware
// waiting for its bit keeps waiting.
std::uint32_t SystemFrame1::clock_sources_valid() const
{
    std::uint32_t available = SYS_CS_OSC | SYS_CS_LPO_L | SYS_CS_LPO_H;
    if (pll_locks_)
        available |= PLLS;
    return available & ~reg(CSDIS) & SOURCES;
}

// A PLL that runs without locking keeps reporting slips.
void SystemFrame1::note_pll_state()
{
    const std::uint32_t running = ~reg(CSDIS) & PLLS;
    // Either PLL running raises both slip flags. They are sticky: disabling the PLL does not
    // remove them, only a write to GLBSTAT or a reset does.
    if (!pll_locks_ && running != 0u)
        reg(GLBSTAT) |= PLL_SLIPS;
}

// Runs after a write to either MINITGCR or MSINENA, so the firmware may set the key and the
// selection in either order. Nothing remembers a finished run: writing either register again while
// both conditions hold clears the RAM once more.
void SystemFrame1::start_memory_init()
{
    const std::uint32_t key = reg(MINITGCR) & 0xFu;
    const std::uint32_t which = reg(MSINENA);
    if (key != SYS_MINITGCR_ENABLE || which == 0u)
        return;
    if ((which & SYS_MSINENA_CPU_RAM) != 0u) {
        ++ram_inits_;
        // Must hold a callable, since calling an empty std::function throws. It returns before the
        // done flags are set, so firmware that sees them finds the RAM already initialised.
        ram_init_();
    }
    // ORed in, so memories finished in an earlier run stay flagged until the firmware writes 1 to
    // their bits.
    reg(MINISTAT) |= which;
    reg(MSTCGSTAT) |= SYS_MSTCGSTAT_MINIDONE;
}

std::uint32_t SystemFrame1::read_hook(const Reg &r, unsigned index)
{
    if (r.offset == CSVSTAT)
        return clock_sources_valid();
    // Slips are refreshed before the stored word is returned. While an unlocked PLL is enabled,
    // cleared flags are therefore back at the next read.
    if (r.offset == GLBSTAT)
        note_pll_state();
    return RegisterModel::read_hook(r, index);
}

void SystemFrame1::write_hook(const Reg &r, unsigned index, std::uint32_t value)
{
    switch (r.offset) {
    case CSVSTAT: return; // read-only
    case GLBSTAT: reg(GLBSTAT) &= ~value; return; // write 1 to clear
    case CSDISCLR:
        // The write lands in CSDIS, not in a register of its own: writing 0x02 after reset turns
        // 0xCE into 0xCC and enables the source at bit 1.
        reg(CSDIS) &= ~value;
        note_pll_state();
        return;
    default:
        // The value must be stored first, because both follow-up steps read the registers back
        // instead of taking the written value.
        RegisterModel::write_hook(r, index, value);
        if (r.offset == CSDIS)
            note_pll_state();
        else
            start_memory_init(); // MINITGCR or MSINENA
        return;
    }
}

// This table has no hooks, so writes to these clock registers have no effect beyond their own
// stored values.
SystemFrame2::SystemFrame2() : RegisterModel(FRAME2_REGS) {}

} // namespace kestrel::board
