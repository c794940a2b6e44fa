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

SetClear *Pcr::pair_at(std::uint32_t offset, bool &is_set)
{
    struct Range {
        std::uint32_t set, clr;
        SetClear *regs;
        unsigned count;
    };
    const Range ranges[] = {
        {KREG(pcrBASE_t, PMPROTSET0), KREG(pcrBASE_t, PMPROTCLR0), s_.pmprot, 2},
        {KREG(pcrBASE_t, PPROTSET), KREG(pcrBASE_t, PPROTCLR), s_.pprot, 4},
        {KREG(pcrBASE_t, PCSPWRDWNSET0), KREG(pcrBASE_t, PCSPWRDWNCLR0), s_.pcspwrdwn, 2},
        {KREG(pcrBASE_t, PSPWRDWNSET), KREG(pcrBASE_t, PSPWRDWNCLR), s_.pspwrdwn, 4},
    };
    for (const Range &r : ranges) {
        if (offset >= r.set && offset < r.set + 4u * r.count) {
            is_set = true;
            return &r.regs[(offset - r.set) / 4u];
        }
        if (offset >= r.clr && offset < r.clr + 4u * r.count) {
            is_set = false;
            return &r.regs[(offset - r.clr) / 4u];
        }
    }
    return nullptr;
}

bool Pcr::read(std::uint32_t offset, unsigned size, std::uint32_t &value)
{
    bool is_set = false;
    SetClear *reg = size == 4 ? pair_at(offset, is_set) : nullptr;
    if (reg == nullptr)
        return false;
    value = reg->value;
    return true;
}

bool Pcr::write(std::uint32_t offset, unsigned size, std::uint32_t value)
{
    bool is_set = false;
    SetClear *reg = size == 4 ? pair_at(offset, is_set) : nullptr;
    if (reg == nullptr)
        return false;
    if (is_set)
        reg->set(value);
    else
        reg->clear(value);
    return true;
}

} // namespace kestrel::board
