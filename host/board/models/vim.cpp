// VIM model: control registers and vector RAM.
#include "vim.hpp"

#include "HL_reg_map.h"
#include "reg_util.hpp"

namespace kestrel::board {

namespace {
constexpr Reg VIM_RAM_REGS[] = {rw("vector", 0).times(VimRam::ENTRIES)};
static_assert(well_formed(VIM_RAM_REGS));

constexpr std::uint32_t FIRQPR = KREG(vimBASE_t, FIRQPR), REQMASK = KREG(vimBASE_t, REQMASKSET);
constexpr std::uint32_t WAKEMASK = KREG(vimBASE_t, WAKEMASKSET), CHANCTRL = KREG(vimBASE_t, CHANCTRL);
constexpr std::uint32_t FIQ_ALWAYS = 0x3u; // channels 0 and 1 are always FIQ

constexpr Reg VIM_REGS[] = {
    ro("IRQINDEX", KREG(vimBASE_t, IRQINDEX)), // no request pending
    ro("FIQINDEX", KREG(vimBASE_t, FIQINDEX)),
    hook("FIRQPR", FIRQPR).times(4), // out of reset channels 0 and 1: Vim::reset
    w1c("INTREQ", KREG(vimBASE_t, INTREQ)).times(4), // nothing is ever pending
    set("REQMASKSET", REQMASK).times(4),
    clear("REQMASKCLR", KREG(vimBASE_t, REQMASKCLR)).of(REQMASK).times(4),
    set("WAKEMASKSET", WAKEMASK).times(4),
    clear("WAKEMASKCLR", KREG(vimBASE_t, WAKEMASKCLR)).of(WAKEMASK).times(4),
    hook("IRQVECREG", KREG(vimBASE_t, IRQVECREG)), // the phantom vector; read-only
    hook("FIQVECREG", KREG(vimBASE_t, FIQVECREG)),
    rw("CAPEVT", KREG(vimBASE_t, CAPEVT)),
    rw("CHANCTRL", CHANCTRL).times(32), // reset values per channel: Vim::reset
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
}

std::uint32_t Vim::request_mask(unsigned i) const { return reg(REQMASK + 4u * i); }
std::uint32_t Vim::fiq_select(unsigned i) const { return reg(FIRQPR + 4u * i); }
std::uint32_t Vim::chanctrl(unsigned i) const { return reg(CHANCTRL + 4u * i); }

std::uint32_t Vim::read_hook(const Reg &r, unsigned index)
{
    if (r.offset == FIRQPR)
        return RegisterModel::read_hook(r, index);
    return ram_.entry(0);
}

void Vim::write_hook(const Reg &r, unsigned index, std::uint32_t value)
{
    if (r.offset == FIRQPR)
        RegisterModel::write_hook(r, index, index == 0 ? value | FIQ_ALWAYS : value);
}

} // namespace kestrel::board
