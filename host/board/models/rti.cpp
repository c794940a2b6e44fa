// RTI model: the counters reckoned from the emulated clock, the compares'
// matches and the overflows flagged up to the time of each access or event.
#include "rti.hpp"

#include <algorithm>
#include <string>

namespace kestrel::board {

namespace {
// Offsets in the module (the family's usual layout; assumed).
constexpr std::uint32_t GCTRL = 0x00, TBCTRL = 0x04, CAPCTRL = 0x08, COMPCTRL = 0x0C;
constexpr std::uint32_t FRC0 = 0x10, UC0 = 0x14, CPUC0 = 0x18, CAFRC0 = 0x20, CAUC0 = 0x24;
// Counter n's registers lie 0x20 * n further on, so RTICPUC1 is at 0x18 + 0x20 = 0x38.
constexpr std::uint32_t COUNTER_STRIDE = 0x20; // counter 1: FRC1 at 0x30 ...
constexpr std::uint32_t COMP0 = 0x50, UDCP0 = 0x54, COMPARE_STRIDE = 0x08;
constexpr std::uint32_t TBLCOMP = 0x70, TBHCOMP = 0x74;
constexpr std::uint32_t SETINTENA = 0x80, CLEARINTENA = 0x84, INTFLAG = 0x88;
constexpr std::uint32_t DWDCTRL = 0x90, INTCLRENABLE = 0xAC, COMP0CLR = 0xB0;

constexpr std::uint32_t GCTRL_CNT0EN = 1u << 0, GCTRL_COS = 1u << 15, GCTRL_NTUSEL = 0xFu << 16;
constexpr std::uint32_t TBCTRL_TBEXT = 1u << 0, TBCTRL_INC = 1u << 1;
constexpr std::uint32_t INT_COMPARES = 0xFu, INT_DMA = 0xFu << 8, INT_TB = 1u << 16;
constexpr std::uint32_t INT_OVL0 = 1u << 17, INT_OVL1 = 1u << 18;
constexpr std::uint32_t INT_BITS = INT_COMPARES | INT_DMA | INT_TB | INT_OVL0 | INT_OVL1;
constexpr std::uint64_t WRAP = 1ull << 32;

// Only hook rows pass through read_hook and write_hook, which advance the model first. Plain rows
// such as RTIUDCP0 rely on the board's tick before the access.
constexpr Reg RTI_REGS[] = {
    hook("RTIGCTRL", GCTRL).bits(GCTRL_COS | GCTRL_NTUSEL | 0x3u), // counters on/off
    hook("RTITBCTRL", TBCTRL).bits(TBCTRL_TBEXT | TBCTRL_INC),
    rw("RTICAPCTRL", CAPCTRL).bits(0x3u),
    hook("RTICOMPCTRL", COMPCTRL).bits(0x1111u),
    hook("RTIFRC0", FRC0), hook("RTIUC0", UC0), hook("RTICPUC0", CPUC0),
    ro("RTICAFRC0", CAFRC0), ro("RTICAUC0", CAUC0), // no capture event ever comes
    hook("RTIFRC1", FRC0 + COUNTER_STRIDE), hook("RTIUC1", UC0 + COUNTER_STRIDE),
    hook("RTICPUC1", CPUC0 + COUNTER_STRIDE),
    ro("RTICAFRC1", CAFRC0 + COUNTER_STRIDE), ro("RTICAUC1", CAUC0 + COUNTER_STRIDE),
    hook("RTICOMP0", COMP0), rw("RTIUDCP0", UDCP0),
    hook("RTICOMP1", COMP0 + COMPARE_STRIDE), rw("RTIUDCP1", UDCP0 + COMPARE_STRIDE),
    hook("RTICOMP2", COMP0 + 2 * COMPARE_STRIDE), rw("RTIUDCP2", UDCP0 + 2 * COMPARE_STRIDE),
    hook("RTICOMP3", COMP0 + 3 * COMPARE_STRIDE), rw("RTIUDCP3", UDCP0 + 3 * COMPARE_STRIDE),
    rw("RTITBLCOMP", TBLCOMP), rw("RTITBHCOMP", TBHCOMP),
    hook("RTISETINTENA", SETINTENA).bits(INT_BITS),
    clear("RTICLEARINTENA", CLEARINTENA).of(SETINTENA).bits(INT_BITS),
    hook("RTIINTFLAG", INTFLAG).bits(INT_COMPARES | INT_TB | INT_OVL0 | INT_OVL1), // write 1 to clear
    hook("RTIDWDCTRL", DWDCTRL), hook("RTIDWDPRLD", 0x94), hook("RTIWDSTATUS", 0x98),
    hook("RTIWDKEY", 0x9C), hook("RTIDWDCNTR", 0xA0), hook("RTIWWDRXNCTRL", 0xA4),
    hook("RTIWWDSIZECTRL", 0xA8), // the digital watchdog: not modelled
    hook("RTIINTCLRENABLE", INTCLRENABLE), hook("RTICOMPCLR", COMP0CLR).times(4), // auto-clear: not modelled
};
static_assert(well_formed(RTI_REGS));

constexpr std::uint32_t comp_offset(unsigned x) { return COMP0 + COMPARE_STRIDE * x; }
} // namespace

Rti::Rti(BoardServices &services, RequestLines &lines) : RegisterModel(RTI_REGS), services_(services), lines_(lines)
{
    reset();
}

// The registers go first, so that update_requests sees cleared flags and enables and drops the
// requests. ticked_ must return to 0 with the clock, or advance would ignore time until it caught
// up.
void Rti::reset()
{
    RegisterModel::reset();
    c_[0] = c_[1] = Counter{};
    ticked_ = 0;
    update_requests();
}

// The up-counter passes through 0 to RTICPUCn inclusive: a value of 9 gives 10 ticks, or 20
// emulated cycles, per free-running step.
std::uint64_t Rti::period(unsigned n) const
{
    const std::uint32_t cpuc = reg(CPUC0 + COUNTER_STRIDE * n);
    return cpuc == 0u ? WRAP + 1u : static_cast<std::uint64_t>(cpuc) + 1u;
}

// Ticks since t0 are added to the anchored up-counter and divided by the period. With RTICPUCn =
// 9, t0 = 100, uc0 = 3 and now = 150, 25 ticks make 28: two steps, and the up-counter at 8. A
// stopped counter gets no ticks and stays at its anchor.
void Rti::position(unsigned n, std::uint64_t now, std::uint64_t &steps, std::uint64_t &uc) const
{
    const Counter &c = c_[n];
    const std::uint64_t ticks = c.on && now > c.t0 ? (now - c.t0) / CYCLES_PER_TICK : 0u;
    const unsigned __int128 total = static_cast<unsigned __int128>(c.uc0) + ticks;
    const std::uint64_t p = period(n);
    steps = c.steps0 + static_cast<std::uint64_t>(total / p);
    uc = static_cast<std::uint64_t>(total % p);
}

void Rti::anchor(unsigned n, std::uint64_t now)
{
    Counter &c = c_[n];
    std::uint64_t steps = 0, uc = 0;
    // The position must be taken before t0 moves, as it is measured from the old anchor.
    position(n, now, steps, uc);
    // Keep the phase of RTICLK: the anchor moves by whole ticks.
    if (c.on && now > c.t0)
        c.t0 += (now - c.t0) / CYCLES_PER_TICK * CYCLES_PER_TICK;
    else
        c.t0 = now;
    // With t0 = 100 and now = 151, t0 has become 150, so the odd cycle still counts towards the
    // next tick. A stopped counter moves to now instead, which keeps the time it stood still from
    // being counted once it is switched on.
    c.steps0 = steps;
    c.uc0 = uc;
}

// The inverse of position: with RTICPUCn = 9, t0 = 100, steps0 = 0 and uc0 = 3, step 2 is 2 * 10 -
// 3 = 17 ticks away, at time 134. A stopped counter, a step not after the anchor or a time too
// large for 64 bits gives UINT64_MAX, meaning no event.
std::uint64_t Rti::time_of(unsigned n, std::uint64_t step) const
{
    const Counter &c = c_[n];
    if (!c.on || step <= c.steps0)
        return UINT64_MAX;
    const unsigned __int128 ticks = static_cast<unsigned __int128>(step - c.steps0) * period(n) - c.uc0;
    const unsigned __int128 t = static_cast<unsigned __int128>(c.t0) + ticks * CYCLES_PER_TICK;
    return t >= UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(t);
}

std::uint64_t Rti::next_step(std::uint64_t done, std::uint32_t value)
{
    // The distance is taken modulo 2^32 and lies in 1 to 2^32. From done = 5, value 8 is 3 steps
    // away, while value 5 is a whole wrap away, so a step already handled is not matched twice.
    const std::uint64_t d = ((static_cast<std::uint64_t>(value) - done - 1u) & (WRAP - 1u)) + 1u;
    return done + d;
}

// Each compare has one select bit, four bits apart: RTICOMPCTRL = 0x0010 puts compare 1 on counter
// 1 and leaves the others on counter 0.
unsigned Rti::counter_of(unsigned compare) const { return (reg(COMPCTRL) >> (4u * compare)) & 1u; }

// Handles the steps after done up to the position at now in one go, however many there are. A time
// before the last tick is ignored, so done does not move back.
void Rti::advance(std::uint64_t now)
{
    if (now < ticked_)
        return;
    ticked_ = now;
    std::uint64_t steps[2] = {0, 0};
    for (unsigned n = 0; n < 2; ++n) {
        std::uint64_t uc = 0;
        position(n, now, steps[n], uc);
    }
    std::uint32_t &flags = reg(INTFLAG);
    const std::uint32_t before = flags;
    for (unsigned x = 0; x < 4; ++x) {
        const unsigned n = counter_of(x);
        const std::uint64_t first = next_step(c_[n].done, reg(comp_offset(x)));
        if (steps[n] <= c_[n].done || first > steps[n])
            continue;
        // Matches at first, first + U, ...: the update value is added at each.
        const std::uint32_t u = reg(comp_offset(x) + 4u);
        // An update value of 0 leaves the compare where it is, so it matches once per wrap of the
        // counter.
        const std::uint64_t stride = u == 0u ? WRAP : u;
        const std::uint64_t matches = (steps[n] - first) / stride + 1u;
        // With done = 0, steps = 35 and compare and update value both 10, the matches are at 10,
        // 20 and 30, and the compare ends at 40. The sum wraps at 32 bits like the register.
        reg(comp_offset(x)) += static_cast<std::uint32_t>(matches * u);
        flags |= 1u << x;
    }
    // An overflow is a step onto 0 in the low 32 bits. done moves only now, because several
    // compares may follow the same counter and all need the old value.
    for (unsigned n = 0; n < 2; ++n) {
        if (steps[n] > c_[n].done && next_step(c_[n].done, 0u) <= steps[n])
            flags |= n == 0 ? INT_OVL0 : INT_OVL1;
        c_[n].done = steps[n];
    }
    if (flags != before)
        update_requests();
}

void Rti::tick(std::uint64_t now) { advance(now); }

// Only enabled sources count, since others cannot change a request; their flags are still set by
// the next advance. The search starts from done, so it is right only for the state at the last
// tick.
std::uint64_t Rti::next_event() const
{
    const std::uint32_t enabled = reg(SETINTENA);
    std::uint64_t next = UINT64_MAX;
    for (unsigned x = 0; x < 4; ++x) {
        if ((enabled & (1u << x)) == 0u)
            continue;
        const unsigned n = counter_of(x);
        next = std::min(next, time_of(n, next_step(c_[n].done, reg(comp_offset(x)))));
    }
    for (unsigned n = 0; n < 2; ++n)
        if ((enabled & (n == 0 ? INT_OVL0 : INT_OVL1)) != 0u)
            next = std::min(next, time_of(n, next_step(c_[n].done, 0u)));
    return next;
}

// Requests are levels, flag and enable together, so clearing either one drops the line.
void Rti::update_requests()
{
    const std::uint32_t active = reg(INTFLAG) & reg(SETINTENA);
    for (unsigned x = 0; x < 4; ++x)
        lines_.set_request(request::RTI_COMPARE0 + x, (active & (1u << x)) != 0u);
    lines_.set_request(request::RTI_OVERFLOW0, (active & INT_OVL0) != 0u);
    lines_.set_request(request::RTI_OVERFLOW0 + 1, (active & INT_OVL1) != 0u);
}

// Reckons to the last tick, not the current clock, and leaves the RTIUCn latch alone, unlike a
// register read.
std::uint32_t Rti::frc(unsigned n) const
{
    std::uint64_t steps = 0, uc = 0;
    position(n, ticked_, steps, uc);
    return static_cast<std::uint32_t>(steps);
}

std::uint32_t Rti::flags() const { return reg(INTFLAG); }

std::uint32_t Rti::read_hook(const Reg &r, unsigned index)
{
    const std::uint64_t now = services_.now();
    // Bring flags and compares up to date first, as a match changes both.
    advance(now);
    switch (r.offset) {
    case FRC0:
    case FRC0 + COUNTER_STRIDE: {
        const unsigned n = r.offset == FRC0 ? 0u : 1u;
        std::uint64_t steps = 0, uc = 0;
        position(n, now, steps, uc);
        c_[n].uc_latch = static_cast<std::uint32_t>(uc); // RTIUCn reads the value latched here
        return static_cast<std::uint32_t>(steps);
    }
    case UC0:
    // Gives the latch, not the live up-counter, so that reading RTIFRCn and then RTIUCn yields a
    // pair from one moment. It is 0 until RTIFRCn is first read after a reset.
    case UC0 + COUNTER_STRIDE: return c_[r.offset == UC0 ? 0 : 1].uc_latch;
    default:
        if (r.offset >= DWDCTRL) {
            services_.violation(std::string("RTI: ") + r.name + " is not modelled (" +
                                (r.offset < INTCLRENABLE ? "the digital watchdog" : "the compares' automatic clear") +
                                ")");
            return 0;
        }
        return RegisterModel::read_hook(r, index);
    }
}

void Rti::write_hook(const Reg &r, unsigned index, std::uint32_t value)
{
    const std::uint64_t now = services_.now();
    // Time up to now is settled under the old settings before any of them changes.
    advance(now);
    const std::uint32_t bits = value & r.writable;
    switch (r.offset) {
    case GCTRL:
        for (unsigned n = 0; n < 2; ++n) {
            // Anchor before changing on, because the position up to now depends on whether the
            // counter was running.
            anchor(n, now);
            c_[n].on = (bits & (GCTRL_CNT0EN << n)) != 0u;
        }
        reg(GCTRL) = bits;
        return;
    case TBCTRL:
        if ((bits & TBCTRL_TBEXT) != 0u)
            services_.violation("RTI: RTITBCTRL.TBEXT (counter 0 from the network time base) is not modelled");
        reg(TBCTRL) = bits;
        return;
    case COMPCTRL:
        reg(COMPCTRL) = bits;
        return;
    case FRC0:
    case FRC0 + COUNTER_STRIDE:
    case UC0:
    case UC0 + COUNTER_STRIDE:
    case CPUC0:
    case CPUC0 + COUNTER_STRIDE: {
        // For RTICPUC1 at 0x38 this gives n = 1, and which becomes 0x18, the offset of RTICPUC0,
        // so one branch serves both counters.
        const unsigned n = r.offset >= FRC0 + COUNTER_STRIDE ? 1u : 0u;
        const std::uint32_t which = r.offset - COUNTER_STRIDE * n;
        anchor(n, now);
        Counter &c = c_[n];
        if (which == FRC0) {
            c.steps0 = value;
            // After writing 100, a compare at 101 matches on the next step, but one at 100 only
            // after a full wrap.
            c.done = value; // the counter starts over from here
        } else if (which == UC0) {
            c.uc0 = value;
        } else {
            reg(r.offset) = value;
        }
        // Keeps uc0 below the period, which position and time_of rely on: with uc0 = 15, writing
        // RTICPUCn = 9 leaves 5. Otherwise a stopped counter would appear to step without any
        // ticks.
        c.uc0 %= period(n);
        return;
    }
    case SETINTENA:
        if ((bits & INT_DMA) != 0u)
            services_.violation("RTI: RTISETINTENA bits 8..11 (DMA requests) are not modelled");
        reg(SETINTENA) |= bits;
        return;
    case INTFLAG:
        // Matches up to now were flagged by the advance above, so a 1 clears those too; only a
        // later match sets the flag again.
        reg(INTFLAG) &= ~bits;
        return;
    default:
        if (r.offset >= DWDCTRL) {
            services_.violation(std::string("RTI: ") + r.name + " is not modelled (" +
                                (r.offset < INTCLRENABLE ? "the digital watchdog" : "the compares' automatic clear") +
                                ")");
            return;
        }
        // A compare: the next match is reckoned from its new value.
        RegisterModel::write_hook(r, index, value);
        return;
    }
}

// Every write may change a request (enables, flags, compares).
bool Rti::write(std::uint32_t offset, unsigned size, std::uint32_t value)
{
    if (!RegisterModel::write(offset, size, value))
        return false;
    // Done here rather than in write_hook, because RTICLEARINTENA is a plain clear row that never
    // reaches the hook yet can drop a request.
    update_requests();
    return true;
}

} // namespace kestrel::board
