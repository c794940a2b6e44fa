// PCR model: every register is one half of a set/clear pair.
#include "pcr.hpp"

#include "HL_reg_map.h"

namespace kestrel::board {

void Pcr::reset()
{
    s_ = State{};
    // Out of reset every peripheral frame and peripheral is powered down.
    for (auto &p : s_.pcspwrdwn)
        p.value = 0xFFFFFFFFu;
    for (auto &p : s_.pspwrdwn)
        p.value = 0xFFFFFFFFu;
}

SetClearAccess Pcr::pair_at(std::uint32_t offset)
{
    return SetClearAccess({{KREG(pcrBASE_t, PMPROTSET0), KREG(pcrBASE_t, PMPROTCLR0), s_.pmprot, 2},
                           {KREG(pcrBASE_t, PPROTSET), KREG(pcrBASE_t, PPROTCLR), s_.pprot, 4},
                           {KREG(pcrBASE_t, PCSPWRDWNSET0), KREG(pcrBASE_t, PCSPWRDWNCLR0), s_.pcspwrdwn, 2},
                           {KREG(pcrBASE_t, PSPWRDWNSET), KREG(pcrBASE_t, PSPWRDWNCLR), s_.pspwrdwn, 4}},
                          offset);
}

bool Pcr::read(std::uint32_t offset, unsigned size, std::uint32_t &value)
{
    const SetClearAccess reg = pair_at(offset);
    if (size != 4 || !reg)
        return false;
    value = reg.read();
    return true;
}

bool Pcr::write(std::uint32_t offset, unsigned size, std::uint32_t value)
{
    const SetClearAccess reg = pair_at(offset);
    if (size != 4 || !reg)
        return false;
    reg.write(value);
    return true;
}

} // namespace kestrel::board
