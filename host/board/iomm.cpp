// IOMM model.
#include "iomm.hpp"

#include "HL_reg_map.h"
#include "reg_util.hpp"

namespace kestrel::board {

namespace {
constexpr std::uint32_t REVISION = 0x4E840102u; // board-specific revision value
constexpr std::uint32_t PINMMR_DEFAULT = 0x01010101u; // every ball on its default function
} // namespace

// State{} clears the kickers along with the rest, and it also zeroes pinmmr, so the fill has to
// come after it. locked_writes_ lies outside State and keeps counting across resets.
void Iomm::reset()
{
    s_ = State{};
    s_.pinmmr.fill(PINMMR_DEFAULT);
}

// Worked out from the stored kickers at the time of asking, so the two may be written in either
// order, and another value in either one locks again from the next PINMMR write on.
bool Iomm::unlocked() const { return s_.kick0 == IOMM_KICK0_UNLOCK && s_.kick1 == IOMM_KICK1_UNLOCK; }

bool Iomm::read(std::uint32_t offset, unsigned size, std::uint32_t &value)
{
    if (size != 4)
        return false;
    const std::uint32_t pinmmr0 = KREG(iommBASE_t, PINMMR);
    // The lock does not matter for reading. An offset of pinmmr0 + 8 gives index 2; the window
    // ends 192 bytes after pinmmr0.
    if (offset >= pinmmr0 && offset < pinmmr0 + 4u * PINMMR_COUNT) {
        value = s_.pinmmr[(offset - pinmmr0) / 4u];
        return true;
    }
    switch (offset) {
    case KREG(iommBASE_t, REVISION_REG): value = REVISION; break;
    case KREG(iommBASE_t, ENDIAN_REG): value = s_.endian; break;
    case KREG(iommBASE_t, KICK_REG0): value = s_.kick0; break;
    case KREG(iommBASE_t, KICK_REG1): value = s_.kick1; break;
    case KREG(iommBASE_t, ERR_RAW_STATUS_REG): value = s_.err_raw; break;
    case KREG(iommBASE_t, ERR_ENABLED_STATUS_REG): value = s_.err_raw & s_.err_enable; break;
    // Both offsets of the set/clear pair show the same mask.
    case KREG(iommBASE_t, ERR_ENABLE_REG):
    case KREG(iommBASE_t, ERR_ENABLE_CLR_REG): value = s_.err_enable; break;
    case KREG(iommBASE_t, FAULT_ADDRESS_REG): value = s_.fault_address; break;
    case KREG(iommBASE_t, FAULT_STATUS_REG): value = s_.fault_status; break;
    case KREG(iommBASE_t, FAULT_CLEAR_REG): value = 0; break;
    default: return false;
    }
    return true;
}

bool Iomm::write(std::uint32_t offset, unsigned size, std::uint32_t value)
{
    if (size != 4)
        return false;
    const std::uint32_t pinmmr0 = KREG(iommBASE_t, PINMMR);
    if (offset >= pinmmr0 && offset < pinmmr0 + 4u * PINMMR_COUNT) {
        // The lock guards the PINMMR window alone; the registers in the switch below take writes
        // without it. A dropped write still returns true, so the caller sees an accepted access
        // and the count is the trace it leaves.
        if (unlocked())
            s_.pinmmr[(offset - pinmmr0) / 4u] = value;
        else
            ++locked_writes_;
        return true;
    }
    switch (offset) {
    case KREG(iommBASE_t, REVISION_REG): break; // read-only
    case KREG(iommBASE_t, ENDIAN_REG): s_.endian = value; break;
    case KREG(iommBASE_t, KICK_REG0): s_.kick0 = value; break;
    case KREG(iommBASE_t, KICK_REG1): s_.kick1 = value; break;
    case KREG(iommBASE_t, ERR_RAW_STATUS_REG):
    case KREG(iommBASE_t, ERR_ENABLED_STATUS_REG): s_.err_raw &= ~value; break; // write 1 to clear
    case KREG(iommBASE_t, ERR_ENABLE_REG): s_.err_enable |= value; break;
    // With 0x3 enabled, writing 0x1 here leaves 0x2.
    case KREG(iommBASE_t, ERR_ENABLE_CLR_REG): s_.err_enable &= ~value; break;
    case KREG(iommBASE_t, FAULT_ADDRESS_REG):
    case KREG(iommBASE_t, FAULT_STATUS_REG): break; // read-only
    case KREG(iommBASE_t, FAULT_CLEAR_REG):
        s_.fault_address = 0;
        s_.fault_status = 0;
        break;
    default: return false;
    }
    return true;
}

} // namespace kestrel::board
