// System module set-up of the start-up: reset source, PLL lock test, clock
// tree, peripheral power, flash wait states and LPO trim, with the clock plan.
#ifndef HL_SYSTEM_H
#define HL_SYSTEM_H

#include <cstdint>

// Clock plan: 16 MHz oscillator -> PLL1 300 MHz = GCLK; HCLK 150 MHz; VCLK 75 MHz.
constexpr std::uint32_t OSC_FREQ_HZ = 16000000u;
constexpr std::uint32_t PLL1_NR = 4u;   // reference divider: 4 MHz into the PLL
constexpr std::uint32_t PLL1_NF = 150u; // multiplier: VCO at 600 MHz
constexpr std::uint32_t PLL1_OD = 2u;   // output divider
constexpr std::uint32_t PLL1_R  = 1u;   // final divider once the clock tree is mapped
constexpr std::uint32_t PLL1_R_START = 32u; // final divider while the PLL locks (slow start)
constexpr std::uint32_t PLL_INTCLK_HZ = OSC_FREQ_HZ / PLL1_NR;
constexpr std::uint32_t PLL_VCO_HZ    = PLL_INTCLK_HZ * PLL1_NF;
constexpr std::uint32_t PLL1_FREQ_HZ  = PLL_VCO_HZ / PLL1_OD / PLL1_R;
constexpr std::uint32_t GCLK_FREQ_HZ  = PLL1_FREQ_HZ;
constexpr std::uint32_t HCLK_DIV = 2u;
constexpr std::uint32_t HCLK_FREQ_HZ  = GCLK_FREQ_HZ / HCLK_DIV;
constexpr std::uint32_t VCLK_DIV = 2u;
constexpr std::uint32_t VCLK_FREQ_HZ  = HCLK_FREQ_HZ / VCLK_DIV;

static_assert(PLL_INTCLK_HZ >= 1000000u && PLL_INTCLK_HZ <= 20000000u, "PLL input clock out of range");
static_assert(PLL_VCO_HZ >= 550000000u && PLL_VCO_HZ <= 1100000000u, "PLL VCO out of range");
static_assert(PLL1_FREQ_HZ == 300000000u, "GCLK is 300 MHz");
static_assert(HCLK_FREQ_HZ == 150000000u, "HCLK is 150 MHz");
static_assert(VCLK_FREQ_HZ == 75000000u, "VCLK is 75 MHz");

// Flash read wait states for HCLK 150 MHz, and the EEPROM bank's.
constexpr std::uint32_t FLASH_RWAIT = 3u;
constexpr std::uint32_t FLASH_EWAIT = 9u;

extern "C" {
// The highest-priority reset cause recorded in SYSESR (POWERON_RESET, ...,
// NO_RESET); clears every flag it read. Runs before RAM is initialised and
// must not use the stack.
std::uint32_t getResetSource(void);
// Tries up to `count` times to lock both PLLs; 0 when they locked, else a
// mask of the failing PLLs (bit 0 PLL1, bit 1 PLL2). Leaves both PLLs off.
std::uint32_t _errata_SSWF021_45_both_plls(std::uint32_t count);
// Stops the processor: the PLLs did not lock.
[[noreturn]] void handlePLLLockFail(void);
// Clock tree, peripheral power, pin multiplexing, flash wait states, LPO trim.
void systemInit(void);
}

// The steps of systemInit, in its order.
void setupPLL(void);
void periphInit(void);
void setupFlash(void);
void trimLPO(void);
void mapClocks(void);

#endif // HL_SYSTEM_H
