// IOMM model.
#include "iomm.hpp"

#include "HL_reg_map.h"
#include "reg_util.hpp"

namespace kestrel::board {

namespace {
// Keeps the pin multiplexing registers behind a two-key lock, along with the error and fault
// registers. Plain registers are handled by the table alone; the hooks add the lock check, the
// computed view of enabled errors and the clearing of a fault. Both keys must be in place before a
// PINMMR write takes effect.
constexpr std::uint32_t REVISION = 0x4E840102u; // board-specific revision value
constexpr std::uint32_t PINMMR_DEFAULT = 0x01010101u; // every ball on its default function

constexpr std::uint32_t PINMMR = KREG(iommBASE_t, PINMMR), ERR_RAW = KREG(iommBASE_t, ERR_RAW_STATUS_REG);
constexpr std::uint32_t ERR_ENABLED = KREG(iommBASE_t, ERR_ENABLED_STATUS_REG);
constexpr std::uint32_t ERR_ENABLE = KREG(iommBASE_t, ERR_ENABLE_REG);
constexpr std::uint32_t FAULT_ADDRESS = KREG(iommBASE_t, FAULT_ADDRESS_REG);
constexpr std::uint32_t FAULT_STATUS = KREG(iommBASE_t, FAULT_STATUS_REG);

constexpr Reg IOMM_REGS[] = {
    ro("REVISION_REG", KREG(iommBASE_t, REVISION_REG)).resets_to(REVISION),
    rw("ENDIAN_REG", KREG(iommBASE_t, ENDIAN_REG)),
    rw("KICK_REG0", KREG(iommBASE_t, KICK_REG0)),
    rw("KICK_REG1", KREG(iommBASE_t, KICK_REG1)),
    w1c("ERR_RAW_STATUS_REG", ERR_RAW),
    hook("ERR_ENABLED_STATUS_REG", ERR_ENABLED), // the enabled raw errors; write 1 to clear
    set("ERR_ENABLE_REG", ERR_ENABLE),
    clear("ERR_ENABLE_CLR_REG", KREG(iommBASE_t, ERR_ENABLE_CLR_REG)).of(ERR_ENABLE),
    ro("FAULT_ADDRESS_REG", FAULT_ADDRESS),
    ro("FAULT_STATUS_REG", FAULT_STATUS),
    hook("FAULT_CLEAR_REG", KREG(iommBASE_t, FAULT_CLEAR_REG)), // reads 0; a write clears the fault
    hook("PINMMR", PINMMR).times(Iomm::PINMMR_COUNT).resets_to(PINMMR_DEFAULT), // only while unlocked
};
static_assert(well_formed(IOMM_REGS));
} // namespace

Iomm::Iomm() : RegisterModel(IOMM_REGS) {}

// Nothing is latched: the stored keys are compared at each call, so overwriting either one with
// another value locks the registers again.
bool Iomm::unlocked() const
{
    return reg(KREG(iommBASE_t, KICK_REG0)) == IOMM_KICK0_UNLOCK && reg(KREG(iommBASE_t, KICK_REG1)) == IOMM_KICK1_UNLOCK;
}

// Registers lie 4 bytes apart, so i = 3 reads PINMMR + 12; i must stay below PINMMR_COUNT.
std::uint32_t Iomm::pinmmr(unsigned i) const { return reg(PINMMR + 4u * i); }

std::uint32_t Iomm::read_hook(const Reg &r, unsigned index)
{
    switch (r.offset) {
    // Computed at each read: raw 0x5 with enable 0x4 reads 0x4.
    case ERR_ENABLED: return reg(ERR_RAW) & reg(ERR_ENABLE);
    case PINMMR: return RegisterModel::read_hook(r, index);
    default: return 0; // FAULT_CLEAR_REG
    }
}

void Iomm::write_hook(const Reg &r, unsigned index, std::uint32_t value)
{
    switch (r.offset) {
    // The bits are cleared in the raw register, because the enabled view has no state of its own.
    case ERR_ENABLED: reg(ERR_RAW) &= ~value; return; // write 1 to clear
    case PINMMR:
        // A write while locked leaves the register as it was and is only counted.
        if (unlocked())
            RegisterModel::write_hook(r, index, value);
        else
            ++locked_writes_;
        return;
    default: // FAULT_CLEAR_REG
        // The written value does not matter; address and status are cleared together.
        reg(FAULT_ADDRESS) = 0;
        reg(FAULT_STATUS) = 0;
        return;
    }
}

} // namespace kestrel::board
