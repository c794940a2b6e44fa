// GIO of the virtual board: the module registers and ports A and B. Port A
// bit 7 is the force-update pin, driven from outside (low or high); every
// other input pin reads its pull level (pull-up 1, pull-down 0, pull
// disabled 0). Output pins read back what they drive. Held in reset
// (GCR0 = 0), the module ignores writes to its other registers.
//
// Simplifications: no interrupts (edges are not detected, FLG never sets),
// open drain reads back like push-pull, a floating input (pull disabled)
// reads 0, word accesses only.
#pragma once

#include "registers.hpp"

#include <cstdint>

namespace kestrel::board {

class Gio : public RegisterModel {
public:
    static constexpr std::uint32_t BASE = 0xFFF7BC00u;
    static constexpr std::uint32_t FORCE_UPDATE_PIN = 1u << 7;

    explicit Gio(bool a7_high);

    const char *name() const override { return "GIO"; }
    std::uint32_t base() const override { return BASE; }
    std::uint32_t size() const override { return 0x74u; } // module, port A, port B

    void set_a7(bool high) { a7_high_ = high; }
    bool a7() const { return a7_high_; }
    // Level of a port's pins as DIN shows them.
    std::uint32_t pins(unsigned port) const;

private:
    std::uint32_t read_hook(const Reg &r, unsigned index) override;
    void write_hook(const Reg &r, unsigned index, std::uint32_t value) override;
    bool takes_writes(const Reg &r) const override;

    bool a7_high_;
};

} // namespace kestrel::board
