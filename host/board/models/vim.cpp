// VIM model: control registers, vector RAM, and the lines to the core.
#include "vim.hpp"

#include "HL_reg_map.h"
#include "reg_util.hpp"

namespace kestrel::board {

namespace {
constexpr Reg VIM_RAM_REGS[] = {rw("vector", 0).times(VimRam::ENTRIES)};
static_assert(well_formed(VIM_RAM_REGS));

constexpr std::uint32_t IRQINDEX = KREG(vimBASE_t, IRQINDEX), FIQINDEX = KREG(vimBASE_t, FIQINDEX);
constexpr std::uint32_t FIRQPR = KREG(vimBASE_t, FIRQPR), REQMASK = KREG(vimBASE_t, REQMASKSET);
constexpr std::uint32_t INTREQ = KREG(vimBASE_t, INTREQ);
constexpr std::uint32_t IRQVECREG = KREG(vimBASE_t, IRQVECREG), FIQVECREG = KREG(vimBASE_t, FIQVECREG);
constexpr std::uint32_t WAKEMASK = KREG(vimBASE_t, WAKEMASKSET), CHANCTRL = KREG(vimBASE_t, CHANCTRL);
constexpr std::uint32_t FIQ_ALWAYS = 0x3u; // channels 0 and 1 are always FIQ and always enabled

constexpr Reg VIM_REGS[] = {
    hook("IRQINDEX", IRQINDEX), // the winners; read-only
    hook("FIQINDEX", FIQINDEX),
    hook("FIRQPR", FIRQPR).times(4), // out of reset channels 0 and 1: Vim::reset
    hook("INTREQ", INTREQ).times(4), // the pending channels; cleared only at the sources
    set("REQMASKSET", REQMASK).times(4),
    clear("REQMASKCLR", KREG(vimBASE_t, REQMASKCLR)).of(REQMASK).times(4),
    set("WAKEMASKSET", WAKEMASK).times(4),
    clear("WAKEMASKCLR", KREG(vimBASE_t, WAKEMASKCLR)).of(WAKEMASK).times(4),
    hook("IRQVECREG", IRQVECREG), // the winner's vector; read-only
    hook("FIQVECREG", FIQVECREG),
    rw("CAPEVT", KREG(vimBASE_t, CAPEVT)),
    rw("CHANCTRL", CHANCTRL).bits(0x7F7F7F7Fu).times(32), // reset values per channel: Vim::reset
};
static_assert(well_formed(VIM_REGS));
} // namespace

VimRam::VimRam() : RegisterModel(VIM_RAM_REGS) {}

Vim::Vim(const VimRam &ram) : RegisterModel(VIM_REGS), ram_(ram) { reset(); }

void Vim::reset()
{
    RegisterModel::reset();
    reg(FIRQPR) = FIQ_ALWAYS;
    for (std::uint32_t i = 0; i < 32u; ++i) {
        const std::uint32_t c = 4u * i; // request n on channel n
        reg(CHANCTRL + 4u * i) = (c << 24) | ((c + 1u) << 16) | ((c + 2u) << 8) | (c + 3u);
    }
    // Every source is reset with the VIM: its lines are low.
    for (std::uint32_t &w : requests_)
        w = 0;
    drive();
}

std::uint32_t Vim::request_mask(unsigned i) const { return reg(REQMASK + 4u * i); }
std::uint32_t Vim::fiq_select(unsigned i) const { return reg(FIRQPR + 4u * i); }
std::uint32_t Vim::chanctrl(unsigned i) const { return reg(CHANCTRL + 4u * i); }

unsigned Vim::mapped(unsigned c) const
{
    return (chanctrl(c / 4u) >> (8u * (3u - c % 4u))) & 0x7Fu;
}

void Vim::set_request(unsigned request, bool active)
{
    if (request >= CHANNELS)
        return;
    const std::uint32_t bit = 1u << (request % 32u);
    std::uint32_t &word = requests_[request / 32u];
    const std::uint32_t was = word;
    word = active ? word | bit : word & ~bit;
    if (word != was)
        drive();
}

void Vim::drive()
{
    irq_ = fiq_ = NONE;
    for (unsigned c = 0; c < CHANNELS && (irq_ == NONE || fiq_ == NONE); ++c) {
        const unsigned r = mapped(c);
        if ((requests_[r / 32u] & (1u << (r % 32u))) == 0u)
            continue;
        const std::uint32_t bit = 1u << (c % 32u);
        const bool fiq = c < 2u || (fiq_select(c / 32u) & bit) != 0u;
        const bool enabled = c < 2u || (request_mask(c / 32u) & bit) != 0u;
        if (!enabled)
            continue;
        unsigned &winner = fiq ? fiq_ : irq_;
        if (winner == NONE)
            winner = c;
    }
    if (core_ != nullptr)
        core_->set_core_lines(irq_ != NONE, fiq_ != NONE);
}

std::uint32_t Vim::irq_vector() const { return ram_.entry(irq_ == NONE ? 0u : irq_ + 1u); }

std::uint32_t Vim::read_hook(const Reg &r, unsigned index)
{
    switch (r.offset) {
    case IRQINDEX: return irq_ == NONE ? 0u : irq_ + 1u;
    case FIQINDEX: return fiq_ == NONE ? 0u : fiq_ + 1u;
    case IRQVECREG: return irq_vector();
    case FIQVECREG: return ram_.entry(fiq_ == NONE ? 0u : fiq_ + 1u);
    case INTREQ: {
        std::uint32_t pending = 0;
        for (unsigned k = 0; k < 32u; ++k) {
            const unsigned req = mapped(32u * index + k);
            if ((requests_[req / 32u] & (1u << (req % 32u))) != 0u)
                pending |= 1u << k;
        }
        return pending;
    }
    default: return RegisterModel::read_hook(r, index); // FIRQPR
    }
}

void Vim::write_hook(const Reg &r, unsigned index, std::uint32_t value)
{
    if (r.offset == FIRQPR)
        RegisterModel::write_hook(r, index, index == 0 ? value | FIQ_ALWAYS : value);
    // INTREQ: a request is cleared at its source; the index and vector registers are read-only.
}

// Every write may change what reaches the core (masks, FIQ select, mapping).
bool Vim::write(std::uint32_t offset, unsigned size, std::uint32_t value)
{
    if (!RegisterModel::write(offset, size, value))
        return false;
    drive();
    return true;
}

} // namespace kestrel::board
