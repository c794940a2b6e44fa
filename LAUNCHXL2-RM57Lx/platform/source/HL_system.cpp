// System module set-up of the start-up: reset source, PLL lock test and the
// clock tree for GCLK 300 MHz, HCLK 150 MHz and VCLK 75 MHz.
#include "HL_system.h"

#include <cstddef>

#include "HL_pinmux.h"
#include "HL_reg_map.h"
#include "HL_sys_asm.h"

// The assembly start-up uses these as literals.
static_assert(ASM_SYS_MINITGCR_ADDR == SYS1_BASE + offsetof(systemBASE1_t, MINITGCR));
static_assert(ASM_SYS_MSINENA_ADDR == SYS1_BASE + offsetof(systemBASE1_t, MSINENA));
static_assert(ASM_SYS_MSTCGSTAT_ADDR == SYS1_BASE + offsetof(systemBASE1_t, MSTCGSTAT));
static_assert(ASM_SYS_MINITGCR_ENABLE == SYS_MINITGCR_ENABLE && ASM_SYS_MINITGCR_DISABLE == SYS_MINITGCR_DISABLE);
static_assert(ASM_SYS_MSINENA_CPU_RAM == SYS_MSINENA_CPU_RAM);
static_assert(ASM_SYS_MSTCGSTAT_MINIDONE == SYS_MSTCGSTAT_MINIDONE);
static_assert(ASM_POWERON_RESET == POWERON_RESET && ASM_DEBUG_RESET == DEBUG_RESET &&
              ASM_EXT_RESET == EXT_RESET && ASM_CPU0_RESET == CPU0_RESET);

namespace {

constexpr std::uint32_t BOTH_PLLS = SYS_CS_PLL1 | SYS_CS_PLL2;
// Polls of CSVSTAT/CSDIS before a PLL counts as failed (a few ms at 16 MHz).
constexpr std::uint32_t PLL_POLL_LIMIT = 0x10000u;
constexpr std::uint32_t PLL_SLIPS = SYS_GLBSTAT_RFSLIP | SYS_GLBSTAT_FBSLIP;
constexpr std::uint32_t PLL_FAIL_BOTH = 3u;

constexpr std::uint32_t PCR_BASES[] = {PCR1_BASE, PCR2_BASE, PCR3_BASE};

// Reset causes from the most to the least telling; a power-on sets other flags too.
constexpr std::uint32_t RESET_PRIORITY[] = {
    POWERON_RESET, OSC_FAILURE_RESET, WATCHDOG_RESET, WATCHDOG2_RESET,
    DEBUG_RESET,   EXT_RESET,         SW_RESET,       CPU0_RESET,
};

// Waits until the sources in `mask` are off; false if they do not go off.
bool pllsOff(std::uint32_t mask)
{
    systemREG1->CSDISSET = mask;
    for (std::uint32_t n = 0u; n < PLL_POLL_LIMIT; ++n) {
        if ((systemREG1->CSDIS & mask) == mask) {
            return true;
        }
    }
    return false;
}

// Waits until the sources in `mask` are valid (locked); false on timeout.
bool pllsValid(std::uint32_t mask)
{
    for (std::uint32_t n = 0u; n < PLL_POLL_LIMIT; ++n) {
        if ((systemREG1->CSVSTAT & mask) == mask) {
            return true;
        }
    }
    return false;
}

// One lock attempt of both PLLs at the operating multiplier, slow output.
std::uint32_t pllLockAttempt()
{
    (void)pllsOff(BOTH_PLLS);
    systemREG1->GLBSTAT = PLL_SLIPS; // write 1 to clear stale slips
    systemREG1->PLLCTL1 = sysPllctl1(PLL1_NR, PLL1_NF, PLL1_R_START);
    systemREG1->PLLCTL2 = sysPllctl2(PLL1_OD);
    systemREG2->PLLCTL3 = sysPllctl3(PLL1_NR, PLL1_NF, PLL1_OD, PLL1_R_START);
    systemREG1->CSDISCLR = BOTH_PLLS;
    (void)pllsValid(BOTH_PLLS);

    const std::uint32_t valid = systemREG1->CSVSTAT;
    std::uint32_t fail = 0u;
    if ((valid & SYS_CS_PLL1) == 0u || (systemREG1->GLBSTAT & PLL_SLIPS) != 0u) {
        fail |= 1u;
    }
    if ((valid & SYS_CS_PLL2) == 0u) {
        fail |= 2u;
    }
    (void)pllsOff(BOTH_PLLS);
    systemREG1->GLBSTAT = PLL_SLIPS;
    return fail;
}

} // namespace

extern "C" std::uint32_t getResetSource(void)
{
    const std::uint32_t flags = systemREG1->SYSESR;
    std::uint32_t source = NO_RESET;
    for (const std::uint32_t cause : RESET_PRIORITY) {
        if ((flags & cause) != 0u) {
            source = cause;
            break;
        }
    }
    systemREG1->SYSESR = flags & SYS_SYSESR_ALL; // write 1 to clear what was read
    return source;
}

extern "C" std::uint32_t _errata_SSWF021_45_both_plls(std::uint32_t count)
{
    std::uint32_t fail = PLL_FAIL_BOTH; // no attempt is no lock
    for (std::uint32_t attempt = 0u; attempt < count; ++attempt) {
        fail = pllLockAttempt();
        if (fail == 0u) {
            break;
        }
    }
    return fail;
}

extern "C" void handlePLLLockFail(void)
{
    for (;;) {
        asm volatile("" ::: "memory");
    }
}

void setupPLL(void)
{
    (void)pllsOff(BOTH_PLLS);
    systemREG1->GLBSTAT = PLL_SLIPS;
    // Lock at a slow output first; mapClocks raises it once GCLK runs from PLL1.
    systemREG1->PLLCTL1 = sysPllctl1(PLL1_NR, PLL1_NF, PLL1_R_START);
    systemREG1->PLLCTL2 = sysPllctl2(PLL1_OD);
    systemREG1->CSDISCLR = SYS_CS_PLL1;
}

void periphInit(void)
{
    // Every peripheral frame out of power-down, then the peripherals out of reset.
    for (const std::uint32_t base : PCR_BASES) {
        pcrBASE_t *const pcr = reinterpret_cast<pcrBASE_t *>(base);
        pcr->PCSPWRDWNCLR0 = 0xFFFFFFFFu;
        pcr->PCSPWRDWNCLR1 = 0xFFFFFFFFu;
        for (std::uint32_t i = 0u; i < 4u; ++i) {
            pcr->PSPWRDWNCLR[i] = 0xFFFFFFFFu;
        }
    }
    systemREG1->CLKCNTL |= SYS_CLKCNTL_PENA;
}

void setupFlash(void)
{
    flashWREG->FRDCNTL = flashFrdcntl(FLASH_RWAIT);
    // EEPROM_CONFIG belongs to the flash state machine: unlock, write, lock.
    flashWREG->FsmWrEna = FLASH_FSM_WR_ENA_KEY;
    flashWREG->EepromConfig = (flashWREG->EepromConfig & ~FLASH_EEPROM_EWAIT_MASK) |
                              (FLASH_EWAIT << FLASH_EEPROM_EWAIT_SHIFT);
    flashWREG->FsmWrEna = FLASH_FSM_WR_DISA_KEY;
}

void trimLPO(void)
{
    // No factory trim is read: both LPO oscillators at their mid-scale trim.
    systemREG1->LPOMONCTL = sysLpomonctl(16u, 16u);
}

void mapClocks(void)
{
    (void)pllsValid(SYS_CS_PLL1);

    // Dividers first, so that no domain runs above its limit after the switch.
    systemREG2->HCLKCNTL = HCLK_DIV - 1u;
    systemREG1->CLKCNTL = (systemREG1->CLKCNTL & ~(SYS_CLKCNTL_VCLKR_MASK | SYS_CLKCNTL_VCLK2R_MASK)) |
                          ((VCLK_DIV - 1u) << SYS_CLKCNTL_VCLK2R_SHIFT) |
                          ((VCLK_DIV - 1u) << SYS_CLKCNTL_VCLKR_SHIFT);

    systemREG1->GHVSRC = sysGhvsrc(SYS_CLKSRC_PLL1);
    systemREG1->VCLKASRC = sysVclkasrc(SYS_CLKSRC_VCLK, SYS_CLKSRC_VCLK);
    systemREG1->RCLKSRC = sysRclksrc(SYS_CLKSRC_VCLK, 0u);

    // Full speed: PLL1 output divider R from its start value down to 1.
    systemREG1->PLLCTL1 = (systemREG1->PLLCTL1 & ~SYS_PLLCTL1_PLLDIV_MASK) |
                          ((PLL1_R - 1u) << SYS_PLLCTL1_PLLDIV_SHIFT);
}

extern "C" void systemInit(void)
{
    setupPLL();
    periphInit();
    muxInit();
    setupFlash();
    trimLPO();
    mapClocks();
}
