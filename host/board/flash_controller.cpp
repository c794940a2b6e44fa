// Placeholder flash wrapper: stores the read-path registers; FmStat reads 0
// (idle, no error). The full command model replaces this file.
#include "flash_controller.hpp"

#include "HL_reg_map.h"

#include <cstddef>

namespace kestrel::board {

namespace {
// Backs a small set of 32-bit registers with a plain State copy. Both read and write match the
// byte offset against field positions in the register struct, which off narrows to the offset's
// own type for use as case labels. They return false for another access width or an unlisted
// offset, so a register added to one switch belongs in the other too. A written value reads back
// unchanged except at FmStat and FsmWrEna.
constexpr std::uint32_t off(std::size_t o) { return static_cast<std::uint32_t>(o); }
} // namespace

FlashController::FlashController(BoardServices &services) : services_(services) { reset(); }

void FlashController::reset()
{
    // Zeroes the whole set first, so only registers with a nonzero reset value need a line below.
    s_ = State{};
    s_.frdcntl = 0x00000200u; // RWAIT 2 out of reset
    s_.eeprom_config = 0x00020002u;
}

bool FlashController::read(std::uint32_t offset, unsigned size, std::uint32_t &value)
{
    if (size != 4)
        return false;
    switch (offset) {
    case off(offsetof(flashWBASE_t, FRDCNTL)): value = s_.frdcntl; return true;
    case off(offsetof(flashWBASE_t, Fbse)): value = s_.fbse; return true;
    // No State field stands behind this register, so earlier writes cannot show up here.
    case off(offsetof(flashWBASE_t, FmStat)): value = 0; return true;
    case off(offsetof(flashWBASE_t, FsmWrEna)): value = s_.fsm_wr_ena; return true;
    case off(offsetof(flashWBASE_t, FsmSector)): value = s_.fsm_sector; return true;
    case off(offsetof(flashWBASE_t, EepromConfig)): value = s_.eeprom_config; return true;
    case off(offsetof(flashWBASE_t, FsmSector1)): value = s_.fsm_sector1; return true;
    case off(offsetof(flashWBASE_t, FsmSector2)): value = s_.fsm_sector2; return true;
    default: return false;
    }
}

bool FlashController::write(std::uint32_t offset, unsigned size, std::uint32_t value)
{
    if (size != 4)
        return false;
    switch (offset) {
    case off(offsetof(flashWBASE_t, FRDCNTL)): s_.frdcntl = value; return true;
    case off(offsetof(flashWBASE_t, Fbse)): s_.fbse = value; return true;
    case off(offsetof(flashWBASE_t, FmStat)): return true; // status: writes ignored
    // Only the low three bits are kept: writing 0xD reads back as 0x5.
    case off(offsetof(flashWBASE_t, FsmWrEna)): s_.fsm_wr_ena = value & 0x7u; return true;
    case off(offsetof(flashWBASE_t, FsmSector)): s_.fsm_sector = value; return true;
    case off(offsetof(flashWBASE_t, EepromConfig)): s_.eeprom_config = value; return true;
    case off(offsetof(flashWBASE_t, FsmSector1)): s_.fsm_sector1 = value; return true;
    case off(offsetof(flashWBASE_t, FsmSector2)): s_.fsm_sector2 = value; return true;
    default: return false;
    }
}

} // namespace kestrel::board
