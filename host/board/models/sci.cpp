// SCI1 model: register dispatch, the receive and transmit paths in emulated
// time, and the flag register recomputed in one place.
#include "sci.hpp"

#include "HL_reg_map.h"
#include "reg_util.hpp"

#include <algorithm>

namespace kestrel::board {

namespace {
constexpr std::uint32_t GCR0 = KREG(sciBASE_t, GCR0), GCR1 = KREG(sciBASE_t, GCR1), FLR = KREG(sciBASE_t, FLR);
constexpr std::uint32_t FORMAT = KREG(sciBASE_t, FORMAT), BRS = KREG(sciBASE_t, BRS);
constexpr std::uint32_t ED = KREG(sciBASE_t, ED), RD = KREG(sciBASE_t, RD), TD = KREG(sciBASE_t, TD);
constexpr std::uint32_t PIO0 = KREG(sciBASE_t, PIO0), PIO3 = KREG(sciBASE_t, PIO3);
constexpr std::uint32_t SETINT = KREG(sciBASE_t, SETINT), SETINTLVL = KREG(sciBASE_t, SETINTLVL);
constexpr std::uint32_t INTVECT0 = KREG(sciBASE_t, INTVECT0), INTVECT1 = KREG(sciBASE_t, INTVECT1);
constexpr std::uint32_t VECTOR_RX = 11, VECTOR_TX = 12;

// The hooks are the receive and transmit paths and the module's reset.
constexpr Reg SCI_REGS[] = {
    hook("GCR0", GCR0).bits(1u), // 0 holds the module in reset
    hook("GCR1", GCR1),          // software reset, receiver and transmitter on
    rw("GCR2", KREG(sciBASE_t, GCR2)),
    set("SETINT", SETINT),
    clear("CLEARINT", KREG(sciBASE_t, CLEARINT)).of(SETINT),
    set("SETINTLVL", SETINTLVL),
    clear("CLEARINTLVL", KREG(sciBASE_t, CLEARINTLVL)).of(SETINTLVL),
    hook("FLR", FLR),            // the flags; errors and RXRDY write 1 to clear
    hook("INTVECT0", INTVECT0), // the pending code; reading clears the receive flag
    hook("INTVECT1", INTVECT1),
    rw("FORMAT", FORMAT),
    rw("BRS", BRS),
    hook("ED", ED),              // RD without taking it; read-only
    hook("RD", RD),              // reading takes the character; read-only
    hook("TD", TD),
    hook("PIO0", PIO0),          // pin functions: RX reaches the receiver only in SCI function
    rw("PIO1", KREG(sciBASE_t, PIO1)),
    ro("PIO2", KREG(sciBASE_t, PIO2)).resets_to(SCI_PIO_RX | SCI_PIO_TX), // both lines idle high
    rw("PIO3", PIO3),
    set("PIO4", KREG(sciBASE_t, PIO4)).of(PIO3),
    clear("PIO5", KREG(sciBASE_t, PIO5)).of(PIO3),
    rw("PIO6", KREG(sciBASE_t, PIO6)),
    rw("PIO7", KREG(sciBASE_t, PIO7)),
    rw("PIO8", KREG(sciBASE_t, PIO8)),
    rw("IODFTCTRL", KREG(sciBASE_t, IODFTCTRL)),
};
static_assert(well_formed(SCI_REGS));
} // namespace

Sci::Sci(BoardServices &services, Line &line, LineMode mode)
    : RegisterModel(SCI_REGS), services_(services), line_(line), mode_(mode), gcr0_(reg(GCR0)), gcr1_(reg(GCR1)),
      format_(reg(FORMAT)), brs_(reg(BRS)), pio0_(reg(PIO0)), setint_(reg(SETINT)), setintlvl_(reg(SETINTLVL))
{
    reset();
}

void Sci::reset()
{
    // A character on its way in starts again: the host sent it.
    if (s_.rx_busy)
        hold(s_.rx_shift, 0);
    RegisterModel::reset();
    s_ = State{};
    rx_line_free_ = 0;
    rx_on_since_ = 0;
    requesting_ = ~0u; // the lines are driven anew
    update_flags();
}

// GCR0.RESET = 0: every register but GCR0 back to its reset value.
void Sci::module_reset()
{
    const std::uint32_t gcr0 = gcr0_;
    reset();
    gcr0_ = gcr0;
    update_flags();
}

bool Sci::in_reset() const { return (gcr0_ & 1u) == 0u; }

bool Sci::running() const
{
    return !in_reset() && (gcr1_ & SCI_GCR1_SWNRST) != 0u;
}

bool Sci::receiver_on() const
{
    return running() && (gcr1_ & SCI_GCR1_RXENA) != 0u && (pio0_ & SCI_PIO_RX) != 0u;
}

bool Sci::transmitter_on() const
{
    return running() && (gcr1_ & SCI_GCR1_TXENA) != 0u;
}

bool Sci::tx_pin() const { return (pio0_ & SCI_PIO_TX) != 0u; }

double Sci::baud() const
{
    const std::uint32_t p = brs_ & 0x00FFFFFFu;
    const std::uint32_t m = (brs_ >> 24) & 0xFu;
    const bool async = (gcr1_ & SCI_GCR1_TIMING) != 0u;
    const double divisor = async ? 16.0 * (p + 1u) + m : static_cast<double>(p + 1u);
    return static_cast<double>(VCLK_HZ) / divisor;
}

unsigned Sci::frame_bits() const
{
    unsigned bits = 1u + (format_ & 0x7u) + 1u; // start bit and data bits
    if ((gcr1_ & SCI_GCR1_PARITY_EN) != 0u)
        ++bits;
    if ((gcr1_ & SCI_GCR1_COMM_MODE) != 0u)
        ++bits; // address bit
    bits += (gcr1_ & SCI_GCR1_STOP) != 0u ? 2u : 1u;
    return bits;
}

std::uint64_t Sci::frame_cycles() const
{
    const std::uint64_t p = brs_ & 0x00FFFFFFu;
    const std::uint64_t m = (brs_ >> 24) & 0xFu;
    const bool async = (gcr1_ & SCI_GCR1_TIMING) != 0u;
    const std::uint64_t vclks_per_bit_x1 = async ? 16u * (p + 1u) + m : p + 1u;
    return frame_bits() * vclks_per_bit_x1 * HCLK_HZ / VCLK_HZ;
}

void Sci::tick(std::uint64_t now) { advance(now); }

void Sci::connect(RequestLines &lines)
{
    lines_ = &lines;
    requesting_ = ~0u; // the lines are driven anew
    update_flags();
}

std::uint64_t Sci::next_event() const
{
    if (mode_ == LineMode::Fast)
        return UINT64_MAX; // a character is there when it is taken
    std::uint64_t next = UINT64_MAX;
    if ((setint_ & SCI_RX_INT) != 0u && s_.rx_busy)
        next = s_.rx_done;
    if ((setint_ & SCI_TX_INT) != 0u && s_.tx_busy)
        next = std::min(next, s_.tx_done);
    return next;
}

std::uint32_t Sci::vector(bool level1) const
{
    const std::uint32_t pending = s_.flr & setint_ & (level1 ? setintlvl_ : ~setintlvl_);
    if ((pending & SCI_RX_INT) != 0u)
        return VECTOR_RX;
    return (pending & SCI_TX_INT) != 0u ? VECTOR_TX : 0u;
}

void Sci::update_requests()
{
    const std::uint32_t pending = s_.flr & setint_ & (SCI_RX_INT | SCI_TX_INT);
    if (lines_ == nullptr || (pending == requesting_ && setintlvl_ == requesting_level_))
        return; // as before (every poll of FLR comes here)
    requesting_ = pending;
    requesting_level_ = setintlvl_;
    lines_->set_request(request::SCI1_LEVEL0, (pending & ~setintlvl_) != 0u);
    lines_->set_request(request::SCI1_LEVEL1, (pending & setintlvl_) != 0u);
}

bool Sci::idle() const
{
    return !s_.rd_full && !s_.rx_busy && !held_.full && !line_.input_waiting() && !s_.td_full && !s_.tx_busy;
}

bool Sci::take_input(std::uint8_t &byte, std::uint64_t &arrived)
{
    if (held_.full) {
        held_.full = false;
        byte = held_.byte;
        arrived = held_.arrived;
        return true;
    }
    return line_.pull(byte, arrived);
}

bool Sci::steady_read(std::uint32_t offset, std::uint64_t now, std::uint32_t &value, std::uint64_t &until)
{
    if (offset != FLR)
        return false;
    advance(now);
    value = s_.flr;
    until = UINT64_MAX;
    if (s_.rx_busy)
        until = std::min(until, s_.rx_done);
    if (s_.tx_busy)
        until = std::min(until, s_.tx_done);
    return true;
}

Peripheral::Poll Sci::poll_kind(std::uint32_t offset) const
{
    if (offset != KREG(sciBASE_t, FLR))
        return Poll::None;
    return idle() ? Poll::Idle : Poll::Busy;
}

void Sci::skipped_reads(std::uint32_t offset, std::uint64_t count)
{
    if (offset == FLR)
        flag_reads_ += count;
}

void Sci::advance(std::uint64_t now)
{
    if (mode_ == LineMode::Fast) {
        std::uint64_t arrived = 0;
        if (receiver_on() && !s_.rd_full && take_input(s_.rd, arrived))
            s_.rd_full = true;
        update_flags();
        return;
    }

    // Receive: characters from the host, back to back while more wait.
    for (;;) {
        if (!s_.rx_busy) {
            std::uint64_t arrived = 0;
            if (!receiver_on() || !take_input(s_.rx_shift, arrived))
                break;
            const std::uint64_t start = std::max({arrived, rx_line_free_, rx_on_since_});
            s_.rx_busy = true;
            s_.rx_done = start + frame_cycles();
            if ((setint_ & SCI_RX_INT) != 0u)
                services_.event_scheduled(s_.rx_done);
        }
        if (now < s_.rx_done)
            break;
        if (s_.rd_full) {
            s_.errors |= SCI_OE_INT; // the unread character is lost
            ++overruns_;
        }
        s_.rd = s_.rx_shift;
        s_.rd_full = true;
        s_.rx_busy = false;
        rx_line_free_ = s_.rx_done;
    }

    // Transmit: TD moves into the free shift register; a frame later it is out.
    for (;;) {
        if (!s_.tx_busy) {
            if (!s_.td_full)
                break;
            s_.tx_shift = s_.td;
            s_.td_full = false;
            s_.tx_busy = true;
            s_.tx_done = std::max(s_.tx_done, tx_written_) + frame_cycles();
            if ((setint_ & SCI_TX_INT) != 0u)
                services_.event_scheduled(s_.tx_done);
        }
        if (now < s_.tx_done)
            break;
        s_.tx_busy = false;
        emit(s_.tx_shift);
    }
    update_flags();
}

void Sci::finish_sending()
{
    if (s_.tx_busy) {
        s_.tx_busy = false;
        emit(s_.tx_shift);
    }
    if (s_.td_full) {
        s_.td_full = false;
        emit(s_.td);
    }
    update_flags();
}

void Sci::emit(std::uint8_t byte)
{
    if (tx_pin())
        line_.transmitted(byte);
    else
        ++tx_dropped_;
}

void Sci::write_td(std::uint8_t byte, std::uint64_t now)
{
    if (!transmitter_on()) {
        ++tx_dropped_;
        return;
    }
    if (mode_ == LineMode::Fast) {
        emit(byte);
        return;
    }
    if (s_.td_full)
        ++tx_dropped_; // written while TXRDY was clear: the waiting one is replaced
    s_.td = byte;
    s_.td_full = true;
    tx_written_ = now;
    advance(now);
}

void Sci::read_rd()
{
    s_.rd_full = false;
    advance(services_.now());
}

void Sci::set_gcr1(std::uint32_t value, std::uint64_t now)
{
    const bool was_running = running();
    const bool rx_was_on = receiver_on();
    gcr1_ = value;
    if (was_running && !running()) {
        // Software reset: flags and both state machines start over.
        if (s_.rx_busy)
            hold(s_.rx_shift, now);
        if (s_.tx_busy || s_.td_full)
            tx_dropped_ += static_cast<std::uint64_t>(s_.tx_busy) + static_cast<std::uint64_t>(s_.td_full);
        s_.rx_busy = s_.rd_full = s_.tx_busy = s_.td_full = false;
        s_.errors = 0;
    }
    if (!rx_was_on && receiver_on())
        rx_on_since_ = now;
    update_flags();
}

void Sci::update_flags()
{
    std::uint32_t flr = s_.errors;
    if (!s_.td_full)
        flr |= SCI_TX_INT;
    if (!s_.td_full && !s_.tx_busy)
        flr |= SCI_TX_EMPTY;
    if (s_.rd_full)
        flr |= SCI_RX_INT;
    if (s_.rx_busy)
        flr |= SCI_BUSY;
    s_.flr = flr;
    update_requests();
}

std::uint32_t Sci::read_hook(const Reg &r, unsigned index)
{
    switch (r.offset) {
    case FLR:
        ++flag_reads_;
        // Idle only with nothing to receive and nothing being sent: a wait for
        // the peer while a character is still going out would slow sending.
        line_.flags_polled(idle());
        return s_.flr;
    case ED: return s_.rd; // emulation read: RD untouched
    case RD: {
        const std::uint32_t value = s_.rd;
        read_rd();
        return value;
    }
    case TD: return s_.td;
    case INTVECT0:
    case INTVECT1: {
        const std::uint32_t code = vector(r.offset == INTVECT1);
        if (code == VECTOR_RX) {
            s_.rd_full = false; // as writing 1 to RXRDY
            advance(services_.now());
        }
        return code;
    }
    default: return RegisterModel::read_hook(r, index); // GCR0, GCR1, PIO0
    }
}

void Sci::write_hook(const Reg &r, unsigned index, std::uint32_t value)
{
    const std::uint64_t now = services_.now();
    switch (r.offset) {
    case GCR0:
        RegisterModel::write_hook(r, index, value);
        if (in_reset())
            module_reset();
        return;
    case GCR1: set_gcr1(value, now); return;
    case FLR: // write 1 to clear
        s_.errors &= ~value;
        if ((value & SCI_RX_INT) != 0u)
            s_.rd_full = false;
        advance(now);
        return;
    case TD: write_td(static_cast<std::uint8_t>(value), now); return;
    case PIO0: {
        const bool rx_was_on = receiver_on();
        pio0_ = value;
        if (!rx_was_on && receiver_on())
            rx_on_since_ = now;
        return;
    }
    default: return; // ED and RD are read-only
    }
}

// Held in module reset, the registers but GCR0 and the flags ignore writes.
bool Sci::takes_writes(const Reg &r) const { return r.offset == GCR0 || r.offset == FLR || !in_reset(); }

bool Sci::write(std::uint32_t offset, unsigned size, std::uint32_t value)
{
    if (!RegisterModel::write(offset, size, value))
        return false;
    update_flags();
    return true;
}

} // namespace kestrel::board
