// System module model, frames 1 and 2.
#include "system.hpp"

#include "HL_reg_map.h"
#include "reg_util.hpp"

#include <utility>

namespace kestrel::board {

namespace {
// Keeps the registers of two system frames as arrays of words, most of them plain storage that the
// firmware reads back. The exceptions carry the behaviour: CSDIS decides which clock sources show
// as valid and whether a PLL reports slips, and MINITGCR together with MSINENA starts a memory
// initialisation that is finished before the write returns. Offsets that the switches do not list,
// and accesses other than 4 bytes wide, return false.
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

// Turns a byte offset into an index of the word array: 0x30 becomes 12.
constexpr std::size_t idx(std::uint32_t offset) { return offset / 4u; }
} // namespace

// The reset flags are kept because every reset() puts them back into SYSESR. `ram_init` must hold
// a callable: start_memory_init() calls it without a test.
SystemFrame1::SystemFrame1(std::uint32_t reset_flags, bool pll_locks, std::function<void()> ram_init)
    : reset_flags_(reset_flags), pll_locks_(pll_locks), ram_init_(std::move(ram_init))
{
    reset();
}

void SystemFrame1::reset()
{
    // Zeroes everything first, so only registers with another reset value are listed below. The
    // count ram_inits_ is not touched and runs on across resets.
    r_.fill(0);
    r_[idx(KREG(systemBASE1_t, CSDIS))] = CSDIS_RESET;
    r_[idx(KREG(systemBASE1_t, CLKCNTL))] = CLKCNTL_RESET;
    r_[idx(KREG(systemBASE1_t, MINITGCR))] = SYS_MINITGCR_DISABLE;
    r_[idx(KREG(systemBASE1_t, SYSESR))] = reset_flags_;
    r_[idx(KREG(systemBASE1_t, DEVID))] = DEVID_VALUE;
    r_[idx(KREG(systemBASE1_t, DIEIDL))] = DIEIDL_VALUE;
    r_[idx(KREG(systemBASE1_t, DIEIDH))] = DIEIDH_VALUE;
}

// Computed on each call, so a source becomes valid as soon as its CSDIS bit is cleared, with no
// start-up delay. After reset CSDIS is 0xCE, and ~0xCE & 0xFF = 0x31 leaves bits 0, 4 and 5. A PLL
// that does not lock is never valid, even when enabled.
std::uint32_t SystemFrame1::clock_sources_valid() const
{
    std::uint32_t available = SYS_CS_OSC | SYS_CS_LPO_L | SYS_CS_LPO_H;
    if (pll_locks_)
        available |= PLLS;
    return available & ~r_[idx(KREG(systemBASE1_t, CSDIS))] & SOURCES;
}

// A PLL that runs without locking keeps reporting slips.
void SystemFrame1::note_pll_state()
{
    // A set CSDIS bit means the source is off, so the inverted register gives the PLLs switched
    // on.
    const std::uint32_t running = ~r_[idx(KREG(systemBASE1_t, CSDIS))] & PLLS;
    if (!pll_locks_ && running != 0u)
        r_[idx(KREG(systemBASE1_t, GLBSTAT))] |= PLL_SLIPS;
}

// Called after a write to either MINITGCR or MSINENA, so the firmware may set them in either
// order. It acts only when the key matches and at least one memory is selected. Writing one of
// them again while both conditions hold runs the initialisation again.
void SystemFrame1::start_memory_init()
{
    const std::uint32_t key = r_[idx(KREG(systemBASE1_t, MINITGCR))] & 0xFu;
    const std::uint32_t which = r_[idx(KREG(systemBASE1_t, MSINENA))];
    if (key != SYS_MINITGCR_ENABLE || which == 0u)
        return;
    // Only the CPU RAM has an action behind it; the other selected memories are just reported as
    // done.
    if ((which & SYS_MSINENA_CPU_RAM) != 0u) {
        ++ram_inits_;
        ram_init_();
    }
    // Bits add up over several starts until the firmware clears them by writing 1s.
    r_[idx(KREG(systemBASE1_t, MINISTAT))] |= which;
    // Set in the same write, so firmware waiting for it finds it at its first read.
    r_[idx(KREG(systemBASE1_t, MSTCGSTAT))] |= SYS_MSTCGSTAT_MINIDONE;
}

bool SystemFrame1::read(std::uint32_t offset, unsigned size, std::uint32_t &value)
{
    if (size != 4)
        return false;
    switch (offset) {
    // The set and clear addresses have no value of their own: they read the register they change.
    case KREG(systemBASE1_t, CSDISSET):
    case KREG(systemBASE1_t, CSDISCLR): value = r_[idx(KREG(systemBASE1_t, CSDIS))]; return true;
    case KREG(systemBASE1_t, CDDISSET):
    case KREG(systemBASE1_t, CDDISCLR): value = r_[idx(KREG(systemBASE1_t, CDDIS))]; return true;
    case KREG(systemBASE1_t, CSVSTAT): value = clock_sources_valid(); return true;
    case KREG(systemBASE1_t, GLBSTAT):
        // Refreshed before the read, so slip bits the firmware has cleared come back while an
        // unlocked PLL is still on.
        note_pll_state();
        value = r_[idx(offset)];
        return true;
    case KREG(systemBASE1_t, SYSPC1):
    case KREG(systemBASE1_t, SYSPC2):
    case KREG(systemBASE1_t, SYSPC3):
    case KREG(systemBASE1_t, SYSPC4):
    case KREG(systemBASE1_t, SYSPC5):
    case KREG(systemBASE1_t, SYSPC6):
    case KREG(systemBASE1_t, SYSPC7):
    case KREG(systemBASE1_t, SYSPC8):
    case KREG(systemBASE1_t, SYSPC9):
    case KREG(systemBASE1_t, CSDIS):
    case KREG(systemBASE1_t, CDDIS):
    case KREG(systemBASE1_t, GHVSRC):
    case KREG(systemBASE1_t, VCLKASRC):
    case KREG(systemBASE1_t, RCLKSRC):
    case KREG(systemBASE1_t, MSTGCR):
    case KREG(systemBASE1_t, MINITGCR):
    case KREG(systemBASE1_t, MSINENA):
    case KREG(systemBASE1_t, MSTFAIL):
    case KREG(systemBASE1_t, MSTCGSTAT):
    case KREG(systemBASE1_t, MINISTAT):
    case KREG(systemBASE1_t, PLLCTL1):
    case KREG(systemBASE1_t, PLLCTL2):
    case KREG(systemBASE1_t, SYSPC10):
    case KREG(systemBASE1_t, DIEIDL):
    case KREG(systemBASE1_t, DIEIDH):
    case KREG(systemBASE1_t, LPOMONCTL):
    case KREG(systemBASE1_t, CLKTEST):
    case KREG(systemBASE1_t, DFTCTRLREG1):
    case KREG(systemBASE1_t, DFTCTRLREG2):
    case KREG(systemBASE1_t, GPREG1):
    case KREG(systemBASE1_t, SSIR1):
    case KREG(systemBASE1_t, SSIR2):
    case KREG(systemBASE1_t, SSIR3):
    case KREG(systemBASE1_t, SSIR4):
    case KREG(systemBASE1_t, RAMGCR):
    case KREG(systemBASE1_t, BMMCR1):
    case KREG(systemBASE1_t, CPURSTCR):
    case KREG(systemBASE1_t, CLKCNTL):
    case KREG(systemBASE1_t, ECPCNTL):
    case KREG(systemBASE1_t, DEVCR1):
    case KREG(systemBASE1_t, SYSECR):
    case KREG(systemBASE1_t, SYSESR):
    case KREG(systemBASE1_t, SYSTASR):
    case KREG(systemBASE1_t, DEVID):
    case KREG(systemBASE1_t, SSIVEC):
    // Plain storage: the value last stored, or the one from reset().
    case KREG(systemBASE1_t, SSIF): value = r_[idx(offset)]; return true;
    default: return false;
    }
}

bool SystemFrame1::write(std::uint32_t offset, unsigned size, std::uint32_t value)
{
    // The range check has to come before the switch, because `reg` is bound to an array element
    // for every offset, listed or not. `this->` is needed as the parameter hides the method
    // size().
    if (size != 4 || offset >= this->size())
        return false;
    std::uint32_t &reg = r_[idx(offset)];
    switch (offset) {
    case KREG(systemBASE1_t, CSDIS):
        r_[idx(KREG(systemBASE1_t, CSDIS))] = value & SOURCES;
        // Clearing a bit here may have switched a PLL on, so its slips are noted at once.
        note_pll_state();
        return true;
    case KREG(systemBASE1_t, CSDISSET):
        // Setting bits can only switch sources off, so there is no PLL state to note.
        r_[idx(KREG(systemBASE1_t, CSDIS))] |= value & SOURCES;
        return true;
    case KREG(systemBASE1_t, CSDISCLR):
        // Needs no SOURCES mask, since this can only clear bits.
        r_[idx(KREG(systemBASE1_t, CSDIS))] &= ~value;
        note_pll_state();
        return true;
    case KREG(systemBASE1_t, CDDISSET): r_[idx(KREG(systemBASE1_t, CDDIS))] |= value; return true;
    case KREG(systemBASE1_t, CDDISCLR): r_[idx(KREG(systemBASE1_t, CDDIS))] &= ~value; return true;
    case KREG(systemBASE1_t, MINITGCR):
        // Only the four key bits are kept, the same ones start_memory_init() compares.
        reg = value & 0xFu;
        start_memory_init();
        return true;
    case KREG(systemBASE1_t, MSINENA):
        reg = value;
        start_memory_init();
        return true;
    case KREG(systemBASE1_t, MSTCGSTAT):
        // Just these two bits can be cleared; other 1s in the value have no effect.
        reg &= ~(value & (SYS_MSTCGSTAT_MINIDONE | MSTCGSTAT_MSTDONE)); // write 1 to clear
        return true;
    case KREG(systemBASE1_t, MINISTAT):
    case KREG(systemBASE1_t, GLBSTAT):
    case KREG(systemBASE1_t, SYSESR):
    case KREG(systemBASE1_t, SSIF): reg &= ~value; return true; // write 1 to clear
    case KREG(systemBASE1_t, CSVSTAT):
    case KREG(systemBASE1_t, DIEIDL):
    case KREG(systemBASE1_t, DIEIDH):
    case KREG(systemBASE1_t, DEVID):
    // The write is accepted and dropped: true is returned and the value stays.
    case KREG(systemBASE1_t, SSIVEC): return true; // read-only
    case KREG(systemBASE1_t, SYSPC1):
    case KREG(systemBASE1_t, SYSPC2):
    case KREG(systemBASE1_t, SYSPC3):
    case KREG(systemBASE1_t, SYSPC4):
    case KREG(systemBASE1_t, SYSPC5):
    case KREG(systemBASE1_t, SYSPC6):
    case KREG(systemBASE1_t, SYSPC7):
    case KREG(systemBASE1_t, SYSPC8):
    case KREG(systemBASE1_t, SYSPC9):
    case KREG(systemBASE1_t, CDDIS):
    case KREG(systemBASE1_t, GHVSRC):
    case KREG(systemBASE1_t, VCLKASRC):
    case KREG(systemBASE1_t, RCLKSRC):
    case KREG(systemBASE1_t, MSTGCR):
    case KREG(systemBASE1_t, MSTFAIL):
    case KREG(systemBASE1_t, PLLCTL1):
    case KREG(systemBASE1_t, PLLCTL2):
    case KREG(systemBASE1_t, SYSPC10):
    case KREG(systemBASE1_t, LPOMONCTL):
    case KREG(systemBASE1_t, CLKTEST):
    case KREG(systemBASE1_t, DFTCTRLREG1):
    case KREG(systemBASE1_t, DFTCTRLREG2):
    case KREG(systemBASE1_t, GPREG1):
    case KREG(systemBASE1_t, SSIR1):
    case KREG(systemBASE1_t, SSIR2):
    case KREG(systemBASE1_t, SSIR3):
    case KREG(systemBASE1_t, SSIR4):
    case KREG(systemBASE1_t, RAMGCR):
    case KREG(systemBASE1_t, BMMCR1):
    case KREG(systemBASE1_t, CPURSTCR):
    case KREG(systemBASE1_t, CLKCNTL):
    case KREG(systemBASE1_t, ECPCNTL):
    case KREG(systemBASE1_t, DEVCR1):
    case KREG(systemBASE1_t, SYSECR):
    // Stored without further effect. The PLL settings, for one, do not influence locking, which
    // pll_locks_ alone decides.
    case KREG(systemBASE1_t, SYSTASR): reg = value; return true;
    default: return false;
    }
}

void SystemFrame2::reset() { r_.fill(0); }

bool SystemFrame2::read(std::uint32_t offset, unsigned size, std::uint32_t &value)
{
    if (size != 4)
        return false;
    // The switch comes before the indexing, so only listed offsets reach the array and no range
    // check is needed.
    switch (offset) {
    case KREG(systemBASE2_t, PLLCTL3):
    case KREG(systemBASE2_t, STCCLKDIV):
    case KREG(systemBASE2_t, CLK2CNTRL):
    case KREG(systemBASE2_t, VCLKACON1):
    case KREG(systemBASE2_t, HCLKCNTL):
    case KREG(systemBASE2_t, CLKSLIP): value = r_[idx(offset)]; return true;
    default: return false;
    }
}

bool SystemFrame2::write(std::uint32_t offset, unsigned size, std::uint32_t value)
{
    if (size != 4)
        return false;
    switch (offset) {
    case KREG(systemBASE2_t, PLLCTL3):
    case KREG(systemBASE2_t, STCCLKDIV):
    case KREG(systemBASE2_t, CLK2CNTRL):
    case KREG(systemBASE2_t, VCLKACON1):
    case KREG(systemBASE2_t, HCLKCNTL): r_[idx(offset)] = value; return true;
    // Writing 0x5 clears bits 0 and 2 and keeps the rest. No write can set a bit here.
    case KREG(systemBASE2_t, CLKSLIP): r_[idx(offset)] &= ~value; return true; // write 1 to clear
    default: return false;
    }
}

} // namespace kestrel::board
