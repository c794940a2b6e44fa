// GIO of the virtual board: the module registers and ports A and B. Port A
// bit 7 is the force-update pin and the user button, driven from outside
// (low or high); every other input pin reads its pull level (pull-up 1,
// pull-down 0, pull disabled 0). Output pins read back what they drive.
// Held in reset (GCR0 = 0), the module ignores writes to its other registers.
//
// Interrupts: every pin of ports A (bits 0..7 of the interrupt registers)
// and B (bits 8..15) detects edges: both when its INTDET bit is set, else
// rising with its POL bit set and falling without. An edge sets the pin's
// FLG bit whatever ENA says (assumed); a flagged, enabled pin requests on
// the high level line (LVLSET bit set; request 9) or the low one (request
// 23). OFF1 and OFF2 read the lowest flagged, enabled pin of their level + 1
// (GIOA[7] gives 8; 0: none) and clear its flag; EMU1 and EMU2 read the same
// without clearing. An edge is seen when it happens: a write that changes an
// output or a pull, or the button's level set from outside.
//
// Simplifications: open drain reads back like push-pull, a floating input
// (pull disabled) reads 0, word accesses only. The interrupt registers'
// offsets beyond LVLSET, OFF1 and OFF2 and the bit layout per port are the
// device family's usual layout (assumed).
#pragma once

#include "interrupts.hpp"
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
    void reset() override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

    // Where the two interrupt lines go (the VIM).
    void connect(RequestLines &lines);
    // The button's pin; a change of level is an edge the interrupts see.
    void set_a7(bool high);
    bool a7() const { return a7_high_; }
    // Level of a port's pins as DIN shows them.
    std::uint32_t pins(unsigned port) const;
    // The pins' interrupt flags (port A bits 0..7, port B bits 8..15).
    std::uint32_t flags() const;

private:
    std::uint32_t read_hook(const Reg &r, unsigned index) override;
    void write_hook(const Reg &r, unsigned index, std::uint32_t value) override;
    bool takes_writes(const Reg &r) const override;
    // Flags the edges since the pins were last looked at, then drives the lines.
    void look_at_pins();
    void update_requests();
    // The lowest flagged, enabled pin of a level + 1 (0: none).
    std::uint32_t offset_of(bool high) const;

    bool a7_high_;
    RequestLines *lines_ = nullptr;
    std::uint32_t last_pins_ = 0; // port A bits 0..7, port B 8..15
};

} // namespace kestrel::board
