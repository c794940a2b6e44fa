// Small helpers shared by the peripheral models: register offsets taken from
// the firmware's register overlays, and the set/clear register pairs of the
// device's modules (one address sets bits, another clears them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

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

// `count` consecutive registers whose SET addresses start at offset `set` and
// whose CLR addresses start at offset `clr`.
struct SetClearRun {
    std::uint32_t set, clr;
    SetClear *regs;
    unsigned count;
};

// The register of `runs` that a word access at `offset` reaches, through its
// SET or its CLR address, or none.
class SetClearAccess {
public:
    SetClearAccess(std::initializer_list<SetClearRun> runs, std::uint32_t offset)
    {
        for (const SetClearRun &r : runs) {
            if (offset >= r.set && offset < r.set + 4u * r.count) {
                reg_ = &r.regs[(offset - r.set) / 4u];
                is_set_ = true;
                return;
            }
            if (offset >= r.clr && offset < r.clr + 4u * r.count) {
                reg_ = &r.regs[(offset - r.clr) / 4u];
                return;
            }
        }
    }
    explicit operator bool() const { return reg_ != nullptr; }
    std::uint32_t read() const { return reg_->value; }
    // Sets or clears the 1 bits of `bits`, by the address written.
    void write(std::uint32_t bits) const { is_set_ ? reg_->set(bits) : reg_->clear(bits); }

private:
    SetClear *reg_ = nullptr;
    bool is_set_ = false;
};

} // namespace kestrel::board
