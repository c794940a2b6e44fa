// GIO model: module registers, port registers, the pin levels and their edges.
#include "gio.hpp"

#include "HL_reg_map.h"
#include "reg_util.hpp"

#include <array>

namespace kestrel::board {

namespace {
// Turns register writes and the button's level into pin levels, edges on those pins into flags,
// and flags into two request lines. A write is stored first, then look_at_pins compares the pins
// with last_pins_ and flags the edges, and update_requests drives the lines from flags, enables
// and levels. Reading an offset register takes a flag away again.
constexpr std::uint32_t PORT[2] = {GIO_PORTA_BASE - GIO_BASE, GIO_PORTB_BASE - GIO_BASE};
constexpr std::uint32_t PINS = 0xFFu;
constexpr std::uint32_t INT_PINS = 0xFFFFu; // ports A and B in the interrupt registers
constexpr std::uint32_t GCR0 = KREG(gioBASE_t, GCR0);
constexpr std::uint32_t INTDET = KREG(gioBASE_t, INTDET), POL = KREG(gioBASE_t, POL);
constexpr std::uint32_t ENA = KREG(gioBASE_t, ENASET), LVL = KREG(gioBASE_t, LVLSET), FLG = KREG(gioBASE_t, FLG);
constexpr std::uint32_t OFF1 = KREG(gioBASE_t, OFF1), OFF2 = KREG(gioBASE_t, OFF2);
constexpr std::uint32_t EMU1 = KREG(gioBASE_t, EMU1), EMU2 = KREG(gioBASE_t, EMU2);

constexpr std::array<Reg, 12 + 2 * 8> gio_table()
{
    // The twelve module registers come first and the loop below appends eight per port from index
    // 12, so a new row here also changes the array size and that start index.
    std::array<Reg, 12 + 2 * 8> t{{
        hook("GCR0", GCR0).bits(1u), // 0 holds the module in reset
        rw("INTDET", INTDET).bits(INT_PINS),
        rw("POL", POL).bits(INT_PINS),
        set("ENASET", ENA).bits(INT_PINS),
        clear("ENACLR", KREG(gioBASE_t, ENACLR)).of(ENA).bits(INT_PINS),
        set("LVLSET", LVL).bits(INT_PINS),
        clear("LVLCLR", KREG(gioBASE_t, LVLCLR)).of(LVL).bits(INT_PINS),
        w1c("FLG", FLG).bits(INT_PINS),
        hook("OFF1", OFF1), // reading clears the pin's flag; read-only
        hook("OFF2", OFF2),
        hook("EMU1", EMU1), // the same without clearing
        hook("EMU2", EMU2),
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

// The button's level is stored before reset samples the pins, so a button that starts high is no
// edge.
Gio::Gio(bool a7_high) : RegisterModel(GIO_REGS.data(), GIO_REGS.size()), a7_high_(a7_high) { reset(); }

void Gio::reset()
{
    RegisterModel::reset();
    // Sampled after the registers have gone back, so pin changes caused by the reset itself are
    // not taken for edges.
    last_pins_ = pins(0) | (pins(1) << 8);
    update_requests();
}

void Gio::connect(RequestLines &lines)
{
    lines_ = &lines;
    // Updates made before the lines were known were dropped, so the present state is driven at
    // once.
    update_requests();
}

void Gio::set_a7(bool high)
{
    a7_high_ = high;
    look_at_pins();
}

std::uint32_t Gio::pins(unsigned port) const
{
    const std::uint32_t p = PORT[port];
    const std::uint32_t dir = reg(p + KREG(gioPORT_t, DIR));
    std::uint32_t pulled = reg(p + KREG(gioPORT_t, PSL)) & ~reg(p + KREG(gioPORT_t, PULDIS)); // pulled up, enabled
    if (port == 0)
        pulled = (pulled & ~FORCE_UPDATE_PIN) | (a7_high_ ? FORCE_UPDATE_PIN : 0u);
    // Port B with DIR 0x01, DOUT 0x03, PSL 0x06 and PULDIS 0x04: 0x01 is driven, 0x02 is pulled
    // up, and the result is 0x03.
    return ((reg(p + KREG(gioPORT_t, DOUT)) & dir) | (pulled & ~dir)) & PINS;
}

std::uint32_t Gio::flags() const { return reg(FLG); }

void Gio::look_at_pins()
{
    const std::uint32_t now = pins(0) | (pins(1) << 8);
    const std::uint32_t changed = now ^ last_pins_;
    // Stored before the reset check, so a change while the module is held in reset is not flagged
    // later.
    last_pins_ = now;
    if (changed == 0u || reg(GCR0) == 0u)
        return;
    const std::uint32_t rising = changed & now, falling = changed & ~now;
    const std::uint32_t both = reg(INTDET), pol = reg(POL);
    // The button going low with its INTDET and POL bits 0 makes changed and falling 0x80, so FLG
    // gains 0x80.
    reg(FLG) |= (changed & both) | (rising & ~both & pol) | (falling & ~both & ~pol);
    update_requests();
}

void Gio::update_requests()
{
    if (lines_ == nullptr)
        return;
    const std::uint32_t pending = reg(FLG) & reg(ENA);
    lines_->set_request(request::GIO_HIGH, (pending & reg(LVL)) != 0u);
    lines_->set_request(request::GIO_LOW, (pending & ~reg(LVL)) != 0u);
}

std::uint32_t Gio::offset_of(bool high) const
{
    const std::uint32_t pending = reg(FLG) & reg(ENA) & (high ? reg(LVL) : ~reg(LVL)) & INT_PINS;
    // __builtin_ctz is undefined for 0, hence the test; pending 0x90 gives 4 + 1 = 5.
    return pending == 0u ? 0u : static_cast<std::uint32_t>(__builtin_ctz(pending)) + 1u;
}

std::uint32_t Gio::read_hook(const Reg &r, unsigned index)
{
    switch (r.offset) {
    case GCR0: return RegisterModel::read_hook(r, index);
    case OFF1:
    case OFF2: {
        const std::uint32_t off = offset_of(r.offset == OFF1);
        if (off != 0u) {
            // Only the reported pin's flag goes: with 0x81 pending on this level, successive reads
            // give 1, 8 and 0, and the line drops after the second.
            reg(FLG) &= ~(1u << (off - 1u));
            update_requests();
        }
        return off;
    }
    case EMU1: return offset_of(true);
    case EMU2: return offset_of(false);
    // DIN of either port; another hook row without its own case would end here and read port B.
    default: return pins(r.offset == PORT[0] + KREG(gioPORT_t, DIN) ? 0u : 1u);
    }
}

void Gio::write_hook(const Reg &r, unsigned index, std::uint32_t value)
{
    if (r.offset != GCR0)
        return; // DIN, OFF and EMU are read-only
    RegisterModel::write_hook(r, index, value);
    if (reg(GCR0) == 0u)
        reset(); // held in reset: every register at its reset value
}

// Held in reset (GCR0 = 0), the module ignores writes to its other registers.
bool Gio::takes_writes(const Reg &r) const { return r.offset == GCR0 || reg(GCR0) != 0u; }

// A write may drive a pin (an output, a pull) or change what requests.
bool Gio::write(std::uint32_t offset, unsigned size, std::uint32_t value)
{
    if (!RegisterModel::write(offset, size, value))
        return false;
    look_at_pins();
    // Still needed after look_at_pins, which returns early when no pin moved: a write to the
    // enables, levels or flags changes the requests without an edge.
    update_requests();
    return true;
}

} // namespace kestrel::board
