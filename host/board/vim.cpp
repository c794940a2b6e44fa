// VIM model: control registers and vector RAM.
#include "vim.hpp"

#include "HL_reg_map.h"

namespace kestrel::board {

// Serves word accesses to the interrupt manager's registers and to its vector RAM. A read or write
// returns false for an access it does not handle, leaving value and the stored state alone, and
// true otherwise. The control side tries the register blocks and the set/clear masks first and
// single registers last, working on s_, while the vector reads fetch their word from the VimRam
// object given at construction.
bool VimRam::read(std::uint32_t offset, unsigned size, std::uint32_t &value)
{
    // With 129 entries size() is 516: offset 512 reaches the last word, index 128, and 516 is
    // refused before it can index past the array.
    if (size != 4 || (offset & 3u) != 0u || offset >= this->size())
        return false;
    value = v_[offset / 4u];
    return true;
}

bool VimRam::write(std::uint32_t offset, unsigned size, std::uint32_t value)
{
    if (size != 4 || (offset & 3u) != 0u || offset >= this->size())
        return false;
    v_[offset / 4u] = value;
    return true;
}

void Vim::reset()
{
    s_ = State{};
    s_.firqpr[0] = 0x3u; // channels 0 and 1 are FIQ out of reset
    for (std::uint32_t i = 0; i < s_.chanctrl.size(); ++i) {
        const std::uint32_t c = 4u * i; // request n on channel n
        // The lowest channel number goes into the top byte: for i = 1, c is 4 and the register
        // becomes 0x04050607.
        s_.chanctrl[i] = (c << 24) | ((c + 1u) << 16) | ((c + 2u) << 8) | (c + 3u);
    }
}

namespace {
// Index into a block of four registers starting at `first`, or -1.
int in4(std::uint32_t offset, std::uint32_t first)
{
    return offset >= first && offset < first + 16u ? static_cast<int>((offset - first) / 4u) : -1;
}
} // namespace

// The request and wake-up masks, four registers each.
SetClearAccess Vim::mask_at(std::uint32_t offset)
{
    // The accessor points into s_, so writing through it changes the masks; it tests false when
    // offset is in neither group, and the callers' else-if chains move on.
    return SetClearAccess({{KREG(vimBASE_t, REQMASKSET), KREG(vimBASE_t, REQMASKCLR), s_.reqmask.data(), 4},
                           {KREG(vimBASE_t, WAKEMASKSET), KREG(vimBASE_t, WAKEMASKCLR), s_.wakemask.data(), 4}},
                          offset);
}

bool Vim::read(std::uint32_t offset, unsigned size, std::uint32_t &value)
{
    if (size != 4)
        return false;
    int i;
    if ((i = in4(offset, KREG(vimBASE_t, FIRQPR))) >= 0)
        value = s_.firqpr[i];
    else if ((i = in4(offset, KREG(vimBASE_t, INTREQ))) >= 0)
        value = 0; // nothing pending
    else if (const SetClearAccess mask = mask_at(offset))
        value = mask.read();
    else if (offset >= KREG(vimBASE_t, CHANCTRL) && offset < KREG(vimBASE_t, CHANCTRL) + 4u * 32u)
        value = s_.chanctrl[(offset - KREG(vimBASE_t, CHANCTRL)) / 4u];
    else {
        switch (offset) {
        case KREG(vimBASE_t, IRQINDEX):
        case KREG(vimBASE_t, FIQINDEX): value = 0; break; // no request pending
        case KREG(vimBASE_t, IRQVECREG):
        // Fetched on each read, so a write to offset 0 of the vector RAM shows here at once.
        case KREG(vimBASE_t, FIQVECREG): value = ram_.entry(0); break; // the phantom vector
        case KREG(vimBASE_t, CAPEVT): value = s_.capevt; break;
        default: return false;
        }
    }
    return true;
}

bool Vim::write(std::uint32_t offset, unsigned size, std::uint32_t value)
{
    if (size != 4)
        return false;
    int i;
    if ((i = in4(offset, KREG(vimBASE_t, FIRQPR))) >= 0)
        s_.firqpr[i] = i == 0 ? value | 0x3u : value; // channels 0 and 1 are always FIQ
    else if ((i = in4(offset, KREG(vimBASE_t, INTREQ))) >= 0)
        ; // write 1 to clear: nothing is pending
    else if (const SetClearAccess mask = mask_at(offset))
        mask.write(value);
    else if (offset >= KREG(vimBASE_t, CHANCTRL) && offset < KREG(vimBASE_t, CHANCTRL) + 4u * 32u)
        s_.chanctrl[(offset - KREG(vimBASE_t, CHANCTRL)) / 4u] = value;
    else {
        switch (offset) {
        case KREG(vimBASE_t, IRQINDEX):
        case KREG(vimBASE_t, FIQINDEX):
        case KREG(vimBASE_t, IRQVECREG):
        case KREG(vimBASE_t, FIQVECREG): break; // read-only
        case KREG(vimBASE_t, CAPEVT): s_.capevt = value; break;
        default: return false;
        }
    }
    return true;
}

} // namespace kestrel::board
