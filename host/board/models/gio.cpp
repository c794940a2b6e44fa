// GIO model: module registers, port registers and the pin levels.
#include "gio.hpp"

#include "HL_reg_map.h"
#include "reg_util.hpp"

#include <array>

namespace kestrel::board {

namespace {
constexpr std::uint32_t PORT[2] = {GIO_PORTA_BASE - GIO_BASE, GIO_PORTB_BASE - GIO_BASE};
constexpr std::uint32_t PINS = 0xFFu;
constexpr std::uint32_t GCR0 = KREG(gioBASE_t, GCR0);

constexpr std::array<Reg, 12 + 2 * 8> gio_table()
{
    std::array<Reg, 12 + 2 * 8> t{{
        hook("GCR0", GCR0).bits(1u), // 0 holds the module in reset
        rw("INTDET", KREG(gioBASE_t, INTDET)).bits(PINS),
        rw("POL", KREG(gioBASE_t, POL)).bits(PINS),
        set("ENASET", KREG(gioBASE_t, ENASET)).bits(PINS),
        clear("ENACLR", KREG(gioBASE_t, ENACLR)).of(KREG(gioBASE_t, ENASET)),
        set("LVLSET", KREG(gioBASE_t, LVLSET)).bits(PINS),
        clear("LVLCLR", KREG(gioBASE_t, LVLCLR)).of(KREG(gioBASE_t, LVLSET)),
        w1c("FLG", KREG(gioBASE_t, FLG)),
        ro("OFF1", KREG(gioBASE_t, OFF1)), // no interrupt pending
        ro("OFF2", KREG(gioBASE_t, OFF2)),
        ro("EMU1", KREG(gioBASE_t, EMU1)),
        ro("EMU2", KREG(gioBASE_t, EMU2)),
    }};
    std::size_t i = 12;
    for (const std::uint32_t p : PORT) {
        const std::uint32_t dout = p + KREG(gioPORT_t, DOUT);
        t[i++] = rw("DIR", p + KREG(gioPORT_t, DIR)).bits(PINS);
        t[i++] = hook("DIN", p + KREG(gioPORT_t, DIN)); // the pins; read-only
        t[i++] = rw("DOUT", dout).bits(PINS);
        t[i++] = set("DSET", p + KREG(gioPORT_t, DSET)).of(dout).bits(PINS);
        t[i++] = clear("DCLR", p + KREG(gioPORT_t, DCLR)).of(dout).bits(PINS);
        t[i++] = rw("PDR", p + KREG(gioPORT_t, PDR)).bits(PINS);
        t[i++] = rw("PULDIS", p + KREG(gioPORT_t, PULDIS)).bits(PINS);
        t[i++] = rw("PSL", p + KREG(gioPORT_t, PSL)).bits(PINS);
    }
    return t;
}
constexpr std::array<Reg, 12 + 2 * 8> GIO_REGS = gio_table();
static_assert(well_formed(GIO_REGS.data(), GIO_REGS.size()));
} // namespace

Gio::Gio(bool a7_high) : RegisterModel(GIO_REGS.data(), GIO_REGS.size()), a7_high_(a7_high) {}

std::uint32_t Gio::pins(unsigned port) const
{
    const std::uint32_t p = PORT[port];
    const std::uint32_t dir = reg(p + KREG(gioPORT_t, DIR));
    std::uint32_t pulled = reg(p + KREG(gioPORT_t, PSL)) & ~reg(p + KREG(gioPORT_t, PULDIS)); // pulled up, enabled
    if (port == 0)
        pulled = (pulled & ~FORCE_UPDATE_PIN) | (a7_high_ ? FORCE_UPDATE_PIN : 0u);
    return ((reg(p + KREG(gioPORT_t, DOUT)) & dir) | (pulled & ~dir)) & PINS;
}

std::uint32_t Gio::read_hook(const Reg &r, unsigned index)
{
    if (r.offset == GCR0)
        return RegisterModel::read_hook(r, index);
    return pins(r.offset == PORT[0] + KREG(gioPORT_t, DIN) ? 0u : 1u);
}

void Gio::write_hook(const Reg &r, unsigned index, std::uint32_t value)
{
    if (r.offset != GCR0)
        return; // DIN is read-only
    RegisterModel::write_hook(r, index, value);
    if (reg(GCR0) == 0u)
        reset(); // held in reset: every register at its reset value
}

// Held in reset (GCR0 = 0), the module ignores writes to its other registers.
bool Gio::takes_writes(const Reg &r) const { return r.offset == GCR0 || reg(GCR0) != 0u; }

} // namespace kestrel::board
