// Small helpers shared by the peripheral models: register offsets taken from
// the firmware's register overlays, and the set/clear register pairs that
// many TI modules use.
#pragma once

#include <cstddef>
#include <cstdint>

// Offset of a register in one of HL_reg_map.h's overlays, usable as a case label.
#define KREG(type, field) static_cast<std::uint32_t>(offsetof(type, field))

namespace kestrel::board {

// A register that two addresses change: writing 1s to SET sets bits, writing
// 1s to CLR clears them; both read the current value.
struct SetClear {
    std::uint32_t value = 0;
    void set(std::uint32_t bits) { value |= bits; }
    void clear(std::uint32_t bits) { value &= ~bits; }
};

} // namespace kestrel::board
