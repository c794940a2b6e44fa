// GIO model: module registers, port registers and the pin levels.
#include "gio.hpp"

#include "HL_reg_map.h"
#include "reg_util.hpp"

namespace kestrel::board {

namespace {
// Models two 8-pin ports and the module's own registers on one State. An access must be 32 bits
// wide; it is tried against the two port windows, which get a port-relative offset, and then
// against the module registers. Pin levels are not stored: pins works them out from the port's
// registers and a7_high_ whenever they are asked for. While GCR0 is 0, writes elsewhere change
// nothing, so a driver has to set GCR0 before it configures a port.
constexpr std::uint32_t PORTA = GIO_PORTA_BASE - GIO_BASE;
constexpr std::uint32_t PORTB = GIO_PORTB_BASE - GIO_BASE;
constexpr std::uint32_t PORT_SIZE = sizeof(gioPORT_t);
constexpr std::uint32_t PINS = 0xFFu;
} // namespace

// Replaces State only. a7_high_ lies outside it, so the level applied to that pin survives a
// reset, including one caused by writing 0 to GCR0.
void Gio::reset() { s_ = State{}; }

std::uint32_t Gio::pins(unsigned port) const
{
    const Port &p = s_.port[port];
    std::uint32_t pulled = p.psl & ~p.puldis; // pulled up and pull enabled
    // The outside level overrides the pull on this pin. The bit is cleared first, so that a false
    // a7_high_ reads low even with the pull-up enabled.
    if (port == 0)
        pulled = (pulled & ~FORCE_UPDATE_PIN) | (a7_high_ ? FORCE_UPDATE_PIN : 0u);
    // The direction bit picks the source pin by pin: with dir 0x0F, dout 0x05 and pulled 0x30 the
    // result is 0x35. An output therefore shows its own latch, and a7_high_ has no effect on it.
    return ((p.dout & p.dir) | (pulled & ~p.dir)) & PINS;
}

bool Gio::read_port(unsigned port, std::uint32_t offset, std::uint32_t &value) const
{
    const Port &p = s_.port[port];
    switch (offset) {
    case KREG(gioPORT_t, DIR): value = p.dir; return true;
    case KREG(gioPORT_t, DIN): value = pins(port); return true;
    // All three return the output latch, not the pin level, so the value also covers pins that are
    // currently inputs.
    case KREG(gioPORT_t, DOUT):
    case KREG(gioPORT_t, DSET):
    case KREG(gioPORT_t, DCLR): value = p.dout; return true;
    case KREG(gioPORT_t, PDR): value = p.pdr; return true;
    case KREG(gioPORT_t, PULDIS): value = p.puldis; return true;
    case KREG(gioPORT_t, PSL): value = p.psl; return true;
    default: return false;
    }
}

bool Gio::write_port(unsigned port, std::uint32_t offset, std::uint32_t value)
{
    Port &p = s_.port[port];
    // Masking once here keeps bits above the eight pins out of every port register.
    value &= PINS;
    switch (offset) {
    case KREG(gioPORT_t, DIR): p.dir = value; return true;
    case KREG(gioPORT_t, DIN): return true; // read-only
    case KREG(gioPORT_t, DOUT): p.dout = value; return true;
    case KREG(gioPORT_t, DSET): p.dout |= value; return true;
    case KREG(gioPORT_t, DCLR): p.dout &= ~value; return true;
    case KREG(gioPORT_t, PDR): p.pdr = value; return true;
    case KREG(gioPORT_t, PULDIS): p.puldis = value; return true;
    case KREG(gioPORT_t, PSL): p.psl = value; return true;
    default: return false;
    }
}

bool Gio::read(std::uint32_t offset, unsigned size, std::uint32_t &value)
{
    if (size != 4)
        return false;
    if (offset >= PORTA && offset < PORTA + PORT_SIZE)
        return read_port(0, offset - PORTA, value);
    if (offset >= PORTB && offset < PORTB + PORT_SIZE)
        return read_port(1, offset - PORTB, value);
    switch (offset) {
    case KREG(gioBASE_t, GCR0): value = s_.gcr0; break;
    case KREG(gioBASE_t, INTDET): value = s_.intdet; break;
    case KREG(gioBASE_t, POL): value = s_.pol; break;
    case KREG(gioBASE_t, ENASET):
    case KREG(gioBASE_t, ENACLR): value = s_.ena; break;
    case KREG(gioBASE_t, LVLSET):
    case KREG(gioBASE_t, LVLCLR): value = s_.lvl; break;
    case KREG(gioBASE_t, FLG): value = s_.flg; break;
    case KREG(gioBASE_t, OFF1):
    case KREG(gioBASE_t, OFF2):
    case KREG(gioBASE_t, EMU1):
    case KREG(gioBASE_t, EMU2): value = 0; break; // no interrupt pending
    default: return false;
    }
    return true;
}

bool Gio::write(std::uint32_t offset, unsigned size, std::uint32_t value)
{
    if (size != 4)
        return false;
    // Held in reset (GCR0 = 0), the module ignores writes to its other registers.
    const bool held = s_.gcr0 == 0u && offset != KREG(gioBASE_t, GCR0);
    // A dropped write still needs the right return value, so it is answered by read: a known
    // offset is accepted and an unknown one refused. The value read is discarded.
    std::uint32_t ignored;
    if (held)
        return read(offset, size, ignored);
    if (offset >= PORTA && offset < PORTA + PORT_SIZE)
        return write_port(0, offset - PORTA, value);
    if (offset >= PORTB && offset < PORTB + PORT_SIZE)
        return write_port(1, offset - PORTB, value);
    switch (offset) {
    case KREG(gioBASE_t, GCR0):
        s_.gcr0 = value & 1u;
        if (s_.gcr0 == 0u)
            reset(); // held in reset: every register at its reset value
        return true;
    case KREG(gioBASE_t, INTDET): s_.intdet = value & PINS; break;
    case KREG(gioBASE_t, POL): s_.pol = value & PINS; break;
    case KREG(gioBASE_t, ENASET): s_.ena |= value & PINS; break;
    // The set and clear registers share one field: with ena at 0x0F, writing 0x05 here leaves
    // 0x0A. No mask is needed, as clearing a bit that is not set changes nothing.
    case KREG(gioBASE_t, ENACLR): s_.ena &= ~value; break;
    case KREG(gioBASE_t, LVLSET): s_.lvl |= value & PINS; break;
    case KREG(gioBASE_t, LVLCLR): s_.lvl &= ~value; break;
    case KREG(gioBASE_t, FLG): s_.flg &= ~value; break; // write 1 to clear
    case KREG(gioBASE_t, OFF1):
    case KREG(gioBASE_t, OFF2):
    case KREG(gioBASE_t, EMU1):
    case KREG(gioBASE_t, EMU2): break; // read-only
    default: return false;
    }
    return true;
}

} // namespace kestrel::board
