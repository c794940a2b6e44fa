// ESM model.
#include "esm.hpp"

#include "HL_reg_map.h"

namespace kestrel::board {

namespace {
// Answers register accesses by offset from the words kept in s_, which reset() rebuilds. Reads and
// writes search in the same order: the set/clear pairs, then the status words, then the single
// registers. An offset found in none of them, or an access that is not 32 bits wide, returns
// false.
constexpr std::uint32_t LTCR_RESET = 0x3FFFu;
constexpr std::uint32_t EPSR_PIN_INACTIVE = 1u; // the error pin is high: no error
} // namespace

void Esm::reset()
{
    // Clears the whole state first; the non-zero reset values must follow or they would be lost.
    s_ = State{};
    s_.ltcr = LTCR_RESET;
    s_.ltcrpr = LTCR_RESET;
    // group3_at_reset_ lies outside s_, so it survives the clearing and shows again after each
    // reset. Index 2 is group 3, counted from 0.
    s_.sr[0][2] = group3_at_reset_;
}

namespace {
constexpr std::uint32_t STATUS[3] = {KREG(esmBASE_t, SR1), KREG(esmBASE_t, SR4), KREG(esmBASE_t, SR7)};

bool find_status(std::uint32_t offset, unsigned &bank, unsigned &group)
{
    for (unsigned b = 0; b < 3; ++b) {
        // Each bank has three adjacent status words, 12 bytes in all: STATUS[1] + 8 gives bank 1,
        // group 8 / 4 = 2.
        if (offset >= STATUS[b] && offset < STATUS[b] + 12u) {
            bank = b;
            group = (offset - STATUS[b]) / 4u;
            return true;
        }
    }
    return false;
}
} // namespace

// The channel set-up of the three banks: error pin, interrupt enable and level.
SetClearAccess Esm::pair_at(std::uint32_t offset)
{
    // Both offsets of an entry share one word of s_, reached by pointer, so a write through the
    // pair changes the model's state directly.
    return SetClearAccess({{KREG(esmBASE_t, EEPAPR1), KREG(esmBASE_t, DEPAPR1), &s_.errpin[0], 1},
                           {KREG(esmBASE_t, IEPSR4), KREG(esmBASE_t, IEPCR4), &s_.errpin[1], 1},
                           {KREG(esmBASE_t, IEPSR7), KREG(esmBASE_t, IEPCR7), &s_.errpin[2], 1},
                           {KREG(esmBASE_t, IESR1), KREG(esmBASE_t, IECR1), &s_.intena[0], 1},
                           {KREG(esmBASE_t, IESR4), KREG(esmBASE_t, IECR4), &s_.intena[1], 1},
                           {KREG(esmBASE_t, IESR7), KREG(esmBASE_t, IECR7), &s_.intena[2], 1},
                           {KREG(esmBASE_t, ILSR1), KREG(esmBASE_t, ILCR1), &s_.intlvl[0], 1},
                           {KREG(esmBASE_t, ILSR4), KREG(esmBASE_t, ILCR4), &s_.intlvl[1], 1},
                           {KREG(esmBASE_t, ILSR7), KREG(esmBASE_t, ILCR7), &s_.intlvl[2], 1}},
                          offset);
}

bool Esm::read(std::uint32_t offset, unsigned size, std::uint32_t &value)
{
    if (size != 4)
        return false;
    unsigned bank = 0, group = 0;
    if (const SetClearAccess pair = pair_at(offset))
        value = pair.read();
    else if (find_status(offset, bank, group))
        value = s_.sr[bank][group];
    else {
        switch (offset) {
        case KREG(esmBASE_t, EPSR): value = EPSR_PIN_INACTIVE; break;
        // Fixed at 0, whatever the status and enable words hold.
        case KREG(esmBASE_t, IOFFHR):
        case KREG(esmBASE_t, IOFFLR): value = 0; break; // no interrupt pending
        case KREG(esmBASE_t, LTCR): value = s_.ltcr; break;
        case KREG(esmBASE_t, LTCRPR): value = s_.ltcrpr; break;
        case KREG(esmBASE_t, EKR): value = s_.ekr; break;
        case KREG(esmBASE_t, SSR2): value = s_.ssr2; break;
        default: return false;
        }
    }
    return true;
}

bool Esm::write(std::uint32_t offset, unsigned size, std::uint32_t value)
{
    if (size != 4)
        return false;
    unsigned bank = 0, group = 0;
    if (const SetClearAccess pair = pair_at(offset))
        pair.write(value);
    else if (find_status(offset, bank, group))
        s_.sr[bank][group] &= ~value; // write 1 to clear
    else {
        switch (offset) {
        case KREG(esmBASE_t, EPSR):
        case KREG(esmBASE_t, IOFFHR):
        // Accepted and ignored: the break leads to true, unlike an unknown offset.
        case KREG(esmBASE_t, IOFFLR): break; // read-only
        // Keeps the low 16 bits: 0x12345 is stored as 0x2345.
        case KREG(esmBASE_t, LTCR): s_.ltcr = value & 0xFFFFu; break;
        case KREG(esmBASE_t, LTCRPR): s_.ltcrpr = value & 0xFFFFu; break;
        case KREG(esmBASE_t, EKR): s_.ekr = value & 0xFu; break;
        // Ones clear and zeros keep: 0x6 written with 0x2 leaves 0x4.
        case KREG(esmBASE_t, SSR2): s_.ssr2 &= ~value; break;
        default: return false;
        }
    }
    return true;
}

} // namespace kestrel::board
