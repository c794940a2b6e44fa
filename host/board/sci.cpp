// SCI1 model: register dispatch, the receive and transmit paths in emulated
// time, and the flag register recomputed in one place.
#include "sci.hpp"

#include "HL_reg_map.h"
#include "reg_util.hpp"

#include <algorithm>

namespace kestrel::board {

// Models a serial port in emulated time. Register accesses enter through read() and write(), and
// advance() is the one place that moves characters from the host line into RD and from TD out to
// it, catching up with the cycle it is given. All state a reset wipes sits in s_, while the line
// times, the counters and a character put back by hold() live outside it. FLR is never changed bit
// by bit: update_flags() derives it anew, so it has to run after a change of state. In Fast mode
// frames take no time and RD or TD pass characters directly.
Sci::Sci(BoardServices &services, Line &line, LineMode mode)
    : services_(services), line_(line), mode_(mode)
{
    reset();
}

void Sci::reset()
{
    // A character on its way in starts again: the host sent it.
    if (s_.rx_busy)
        hold(s_.rx_shift, 0);
    // This wipes rx_shift too, which is why the character had to go to hold() first.
    s_ = State{};
    rx_line_free_ = 0;
    rx_on_since_ = 0;
    update_flags();
}

// GCR0.RESET = 0: every register but GCR0 back to its reset value.
void Sci::module_reset()
{
    // Saved across reset(), which clears GCR0 along with the rest of s_.
    const std::uint32_t gcr0 = s_.gcr0;
    reset();
    s_.gcr0 = gcr0;
    update_flags();
}

bool Sci::running() const
{
    return !in_reset() && (s_.gcr1 & SCI_GCR1_SWNRST) != 0u;
}

bool Sci::receiver_on() const
{
    // Three switches have to agree: the port running, RXENA, and the RX pin in its SCI function.
    // Input is left waiting on the line until they do.
    return running() && (s_.gcr1 & SCI_GCR1_RXENA) != 0u && (s_.pio0 & SCI_PIO_RX) != 0u;
}

// The TX pin is not tested here. emit() checks it, so with the pin off a timed character still
// takes its whole frame and is then counted as dropped.
bool Sci::transmitter_on() const
{
    return running() && (s_.gcr1 & SCI_GCR1_TXENA) != 0u;
}

bool Sci::tx_pin() const { return (s_.pio0 & SCI_PIO_TX) != 0u; }

// BRS holds the prescaler P in bits 0..23 and the fraction M in bits 24..27. For 0x03000009, P is
// 9 and M is 3, so an asynchronous bit lasts 16 * 10 + 3 = 163 VCLK cycles.
double Sci::baud() const
{
    const std::uint32_t p = s_.brs & 0x00FFFFFFu;
    const std::uint32_t m = (s_.brs >> 24) & 0xFu;
    const bool async = (s_.gcr1 & SCI_GCR1_TIMING) != 0u;
    const double divisor = async ? 16.0 * (p + 1u) + m : static_cast<double>(p + 1u);
    return static_cast<double>(VCLK_HZ) / divisor;
}

unsigned Sci::frame_bits() const
{
    // The FORMAT field holds the character length minus one: 7 means eight data bits, giving 9
    // here and 10 with a single stop bit.
    unsigned bits = 1u + (s_.format & 0x7u) + 1u; // start bit and data bits
    if ((s_.gcr1 & SCI_GCR1_PARITY_EN) != 0u)
        ++bits;
    if ((s_.gcr1 & SCI_GCR1_COMM_MODE) != 0u)
        ++bits; // address bit
    bits += (s_.gcr1 & SCI_GCR1_STOP) != 0u ? 2u : 1u;
    return bits;
}

// Integer counterpart of baud(), in HCLK cycles. It multiplies before dividing, so only the final
// result is rounded down. advance() calls it when a character starts, so a later change of BRS or
// FORMAT leaves the running frame as it is.
std::uint64_t Sci::frame_cycles() const
{
    const std::uint64_t p = s_.brs & 0x00FFFFFFu;
    const std::uint64_t m = (s_.brs >> 24) & 0xFu;
    const bool async = (s_.gcr1 & SCI_GCR1_TIMING) != 0u;
    const std::uint64_t vclks_per_bit_x1 = async ? 16u * (p + 1u) + m : p + 1u;
    return frame_bits() * vclks_per_bit_x1 * HCLK_HZ / VCLK_HZ;
}

void Sci::tick(std::uint64_t now) { advance(now); }

bool Sci::idle() const
{
    return !s_.rd_full && !s_.rx_busy && !held_.full && !line_.input_waiting() && !s_.td_full && !s_.tx_busy;
}

bool Sci::take_input(std::uint8_t &byte, std::uint64_t &arrived)
{
    // The held character left the line earlier than anything still waiting there, so it goes first
    // to keep the order.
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
    if (offset != KREG(sciBASE_t, FLR))
        return false;
    advance(now);
    value = s_.flr;
    // Becomes the nearer end of the frames under way, the cycle at which advance() will change the
    // flags. With rx_done 5000 and tx_done 4200 the result is 4200; with no frame running it stays
    // at the maximum.
    until = UINT64_MAX;
    if (s_.rx_busy)
        until = std::min(until, s_.rx_done);
    if (s_.tx_busy)
        until = std::min(until, s_.tx_done);
    return true;
}

// Keeps flag_reads_ the same as if read() had been called `count` times.
void Sci::skipped_reads(std::uint32_t offset, std::uint64_t count)
{
    if (offset == KREG(sciBASE_t, FLR))
        flag_reads_ += count;
}

void Sci::advance(std::uint64_t now)
{
    if (mode_ == LineMode::Fast) {
        std::uint64_t arrived = 0;
        // take_input() stands last because it consumes the character: it may run only when RD can
        // accept it. RD therefore cannot overrun in this mode.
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
            // The start is worked out from past events, not from `now`, so infrequent calls do not
            // stretch the timing. Arrived at 1000, line free at 1400, receiver on since 200: the
            // frame starts at 1400.
            const std::uint64_t start = std::max({arrived, rx_line_free_, rx_on_since_});
            s_.rx_busy = true;
            s_.rx_done = start + frame_cycles();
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
        // The next frame cannot start before this one ended. With 1600-cycle frames and two
        // characters waiting from 0, a call at 4000 completes them at 1600 and 3200, and the
        // second overruns if RD was not read.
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
            // tx_done still holds the end of the previous frame. If that was 5000, a character
            // written at 4000 follows at 5000 without a gap, and one written at 7000 starts at
            // 7000.
            s_.tx_done = std::max(s_.tx_done, tx_written_) + frame_cycles();
        }
        if (now < s_.tx_done)
            break;
        s_.tx_busy = false;
        emit(s_.tx_shift);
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
    // Set before advance(), which takes the start of the frame from it.
    tx_written_ = now;
    advance(now);
}

void Sci::read_rd()
{
    // Cleared before time moves on, or a character completing in advance() would count as an
    // overrun of the one just read.
    s_.rd_full = false;
    advance(services_.now());
}

void Sci::set_gcr1(std::uint32_t value, std::uint64_t now)
{
    // Both are taken before gcr1 changes, since running() and receiver_on() look at the register
    // itself.
    const bool was_running = running();
    const bool rx_was_on = receiver_on();
    s_.gcr1 = value;
    if (was_running && !running()) {
        // Software reset: flags and both state machines start over.
        if (s_.rx_busy)
            hold(s_.rx_shift, now);
        // Adds up to two: the character being shifted out and the one waiting in TD.
        if (s_.tx_busy || s_.td_full)
            tx_dropped_ += static_cast<std::uint64_t>(s_.tx_busy) + static_cast<std::uint64_t>(s_.td_full);
        s_.rx_busy = s_.rd_full = s_.tx_busy = s_.td_full = false;
        s_.errors = 0;
    }
    if (!rx_was_on && receiver_on())
        rx_on_since_ = now;
    update_flags();
}

// Only the error bits are stored; the others follow from the state. After one TD write to an idle
// transmitter, TD has moved on: TX_INT is set again while TX_EMPTY stays clear until the frame
// ends.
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
}

bool Sci::read(std::uint32_t offset, unsigned size, std::uint32_t &value)
{
    if (size != 4)
        return false;
    switch (offset) {
    case KREG(sciBASE_t, GCR0): value = s_.gcr0; break;
    case KREG(sciBASE_t, GCR1): value = s_.gcr1; break;
    case KREG(sciBASE_t, GCR2): value = s_.gcr2; break;
    case KREG(sciBASE_t, SETINT):
    case KREG(sciBASE_t, CLEARINT): value = s_.setint; break;
    case KREG(sciBASE_t, SETINTLVL):
    case KREG(sciBASE_t, CLEARINTLVL): value = s_.setintlvl; break;
    case KREG(sciBASE_t, FLR): {
        value = s_.flr;
        ++flag_reads_;
        // Idle only with nothing to receive and nothing being sent: a wait for
        // the peer while a character is still going out would slow sending.
        line_.flags_polled(idle());
        break;
    }
    case KREG(sciBASE_t, INTVECT0):
    case KREG(sciBASE_t, INTVECT1): value = 0; break; // no interrupt pending
    case KREG(sciBASE_t, FORMAT): value = s_.format; break;
    case KREG(sciBASE_t, BRS): value = s_.brs; break;
    case KREG(sciBASE_t, ED): value = s_.rd; break; // emulation read: RD untouched
    case KREG(sciBASE_t, RD):
        // Taken before read_rd(), whose advance() may already put the next character into RD.
        value = s_.rd;
        read_rd();
        break;
    case KREG(sciBASE_t, TD): value = s_.td; break;
    case KREG(sciBASE_t, PIO0): value = s_.pio0; break;
    case KREG(sciBASE_t, PIO1): value = s_.pio1; break;
    case KREG(sciBASE_t, PIO2): value = SCI_PIO_RX | SCI_PIO_TX; break; // both lines idle high
    case KREG(sciBASE_t, PIO3):
    case KREG(sciBASE_t, PIO4):
    case KREG(sciBASE_t, PIO5): value = s_.pio3; break;
    case KREG(sciBASE_t, PIO6): value = s_.pio6; break;
    case KREG(sciBASE_t, PIO7): value = s_.pio7; break;
    case KREG(sciBASE_t, PIO8): value = s_.pio8; break;
    case KREG(sciBASE_t, IODFTCTRL): value = s_.iodftctrl; break;
    default: return false;
    }
    return true;
}

bool Sci::write(std::uint32_t offset, unsigned size, std::uint32_t value)
{
    if (size != 4)
        return false;
    const std::uint64_t now = services_.now();
    // Handled ahead of the `held` test, because this write is the way out of module reset.
    if (offset == KREG(sciBASE_t, GCR0)) {
        s_.gcr0 = value & 1u;
        if (in_reset())
            module_reset();
        return true;
    }
    // Held in module reset, the other registers ignore writes.
    const bool held = in_reset();
    switch (offset) {
    case KREG(sciBASE_t, GCR1):
        if (!held)
            set_gcr1(value, now);
        break;
    case KREG(sciBASE_t, GCR2):
        if (!held)
            s_.gcr2 = value;
        break;
    case KREG(sciBASE_t, SETINT):
        if (!held)
            s_.setint |= value;
        break;
    case KREG(sciBASE_t, CLEARINT):
        if (!held)
            s_.setint &= ~value;
        break;
    case KREG(sciBASE_t, SETINTLVL):
        if (!held)
            s_.setintlvl |= value;
        break;
    case KREG(sciBASE_t, CLEARINTLVL):
        if (!held)
            s_.setintlvl &= ~value;
        break;
    case KREG(sciBASE_t, FLR): // write 1 to clear
        // Clears the stored error bits only. The transmit and busy bits are derived and come back
        // in update_flags().
        s_.errors &= ~value;
        if ((value & SCI_RX_INT) != 0u)
            s_.rd_full = false;
        advance(now);
        break;
    case KREG(sciBASE_t, INTVECT0):
    case KREG(sciBASE_t, INTVECT1):
    case KREG(sciBASE_t, ED):
    case KREG(sciBASE_t, RD):
    case KREG(sciBASE_t, PIO2): break; // read-only
    case KREG(sciBASE_t, FORMAT):
        if (!held)
            s_.format = value;
        break;
    case KREG(sciBASE_t, BRS):
        if (!held)
            s_.brs = value;
        break;
    case KREG(sciBASE_t, TD):
        if (!held)
            write_td(static_cast<std::uint8_t>(value), now);
        break;
    case KREG(sciBASE_t, PIO0): {
        if (held)
            break;
        // The pin can switch the receiver on just as RXENA can, so the start time is noted here as
        // in set_gcr1().
        const bool rx_was_on = receiver_on();
        s_.pio0 = value;
        if (!rx_was_on && receiver_on())
            rx_on_since_ = now;
        break;
    }
    case KREG(sciBASE_t, PIO1):
        if (!held)
            s_.pio1 = value;
        break;
    case KREG(sciBASE_t, PIO3):
        if (!held)
            s_.pio3 = value;
        break;
    case KREG(sciBASE_t, PIO4):
        if (!held)
            s_.pio3 |= value;
        break;
    case KREG(sciBASE_t, PIO5):
        if (!held)
            s_.pio3 &= ~value;
        break;
    case KREG(sciBASE_t, PIO6):
        if (!held)
            s_.pio6 = value;
        break;
    case KREG(sciBASE_t, PIO7):
        if (!held)
            s_.pio7 = value;
        break;
    case KREG(sciBASE_t, PIO8):
        if (!held)
            s_.pio8 = value;
        break;
    case KREG(sciBASE_t, IODFTCTRL):
        if (!held)
            s_.iodftctrl = value;
        break;
    default: return false;
    }
    update_flags();
    return true;
}

} // namespace kestrel::board
