// PCR model: every register is one half of a set/clear pair.
#include "pcr.hpp"

#include "HL_reg_map.h"
#include "reg_util.hpp"

namespace kestrel::board {

namespace {
constexpr std::uint32_t PMPROT = KREG(pcrBASE_t, PMPROTSET0), PPROT = KREG(pcrBASE_t, PPROTSET);
constexpr std::uint32_t PCSPWRDWN = KREG(pcrBASE_t, PCSPWRDWNSET0), PSPWRDWN = KREG(pcrBASE_t, PSPWRDWNSET);
constexpr std::uint32_t ALL = 0xFFFFFFFFu; // out of reset every frame and peripheral is powered down

// The clear rows own no storage: of() makes them share the words of their set row, so both
// addresses read the same state. Writing 0x20 to the third PSPWRDWNCLR word clears bit 5 of
// peripherals_down(2).
constexpr Reg PCR_REGS[] = {
    set("PMPROTSET", PMPROT).times(2),
    clear("PMPROTCLR", KREG(pcrBASE_t, PMPROTCLR0)).of(PMPROT).times(2),
    set("PPROTSET", PPROT).times(4),
    clear("PPROTCLR", KREG(pcrBASE_t, PPROTCLR)).of(PPROT).times(4),
    set("PCSPWRDWNSET", PCSPWRDWN).resets_to(ALL).times(2),
    clear("PCSPWRDWNCLR", KREG(pcrBASE_t, PCSPWRDWNCLR0)).of(PCSPWRDWN).times(2),
    set("PSPWRDWNSET", PSPWRDWN).resets_to(ALL).times(4),
    clear("PSPWRDWNCLR", KREG(pcrBASE_t, PSPWRDWNCLR)).of(PSPWRDWN).times(4),
};
static_assert(well_formed(PCR_REGS));
} // namespace

Pcr::Pcr(std::string name, std::uint32_t base) : RegisterModel(PCR_REGS), name_(std::move(name)), base_(base) {}

// Only indexes 0 and 1 stay within this row, and 0 to 3 in the one below; a larger one reads
// whatever register lies there, or throws if none does.
std::uint32_t Pcr::frames_down(unsigned i) const { return reg(PCSPWRDWN + 4u * i); }
std::uint32_t Pcr::peripherals_down(unsigned i) const { return reg(PSPWRDWN + 4u * i); }

} // namespace kestrel::board
