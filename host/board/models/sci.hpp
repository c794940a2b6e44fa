// SCI1 (LIN1 in SCI mode) of the virtual board: the set-up registers, the
// flag register, one-byte RD and TD, and a serial line in emulated time.
//
// Line model. `Paced`: a character takes one frame time on the line, in HCLK
// cycles HCLK * frame_bits / baud, with baud = VCLK / (16 * (P + 1) + M) from
// BRS and frame_bits = start + data bits + parity + stop bits from GCR1 and
// FORMAT. Received characters follow one another back to back while the host
// has sent more; one that completes while RD still holds an unread character
// replaces it, sets the overrun flag and counts an overrun. A character
// written to TD moves into the shift register when that is free and reaches
// the host one frame time later. `Fast`: the next input character is in RD as
// soon as the previous one was read, and output reaches the host at once.
//
// Interrupts: the receive interrupt (SETINT bit 9) requests while RXRDY is
// set, the transmit interrupt (bit 8) while TXRDY is; SETINTLVL puts each on
// level 1 (request 27) instead of level 0 (request 13). INTVECT0 and
// INTVECT1 read the code of their level's pending interrupt, receive (11)
// before transmit (12), 0 when none; reading the receive code clears RXRDY
// as writing 1 to it does (RD keeps the character), the transmit flag shows
// the transmitter's state and stays. A character's end on the line is the
// model's next event while its interrupt is enabled, so the request rises at
// the emulated time the character completes. The request numbers, the bits
// and the vector codes are the device family's usual layout (one source).
//
// Simplifications: no FIFO, no interrupts but receive and transmit (the
// other SETINT bits are stored and raise nothing), no LIN, multiprocessor or
// isosynchronous mode, no loop-back, no
// parity, framing or break errors; the pins are not modelled beyond PIO0's
// function bits (RX and TX reach the line only in SCI function). Characters
// the host sends while the receiver is off wait on the host's side and start
// on the line when it comes on. Word accesses only.
//
// Flow control pulls: the model takes the next character from its line when
// the receiver can hold it (the shift register is free; on the fast line, RD
// is empty), so what the firmware has not taken stays with the host.
#pragma once

#include "interrupts.hpp"
#include "registers.hpp"

#include <cstdint>

namespace kestrel::board {

enum class LineMode { Paced, Fast };

class Sci : public RegisterModel {
public:
    static constexpr std::uint32_t BASE = 0xFFF7E400u;

    // What the model reports to the board it sits on.
    class Line {
    public:
        virtual ~Line() = default;
        // A character left the TX pin.
        virtual void transmitted(std::uint8_t byte) = 0;
        // The receiver can hold a character: the next one the host has sent,
        // and the emulated time it was there by. False when none is waiting.
        // Never waits.
        virtual bool pull(std::uint8_t &byte, std::uint64_t &arrived) = 0;
        // Whether the host has a character waiting that the receiver has not taken.
        virtual bool input_waiting() const = 0;
        // FLR was read; `idle` when nothing is received, on the line or
        // waiting, and nothing is being sent. Only records: never waits.
        virtual void flags_polled(bool idle) = 0;
    };

    Sci(BoardServices &services, Line &line, LineMode mode);

    const char *name() const override { return "SCI1"; }
    std::uint32_t base() const override { return BASE; }
    std::uint32_t size() const override { return 0x100u; }
    // Every write ends with the flags recomputed.
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;
    void tick(std::uint64_t now) override;
    std::uint64_t next_event() const override;
    // Where the two interrupt lines go (the VIM).
    void connect(RequestLines &lines);
    // FLR stays as it is until the character on the line in either direction is done.
    bool steady_read(std::uint32_t offset, std::uint64_t now, std::uint32_t &value, std::uint64_t &until) override;
    void skipped_reads(std::uint32_t offset, std::uint64_t count) override;
    // FLR is the line's poll.
    Poll poll_kind(std::uint32_t offset) const override;
    std::uint64_t polls() const override { return flag_reads_; }
    // Nothing to receive (on the line or waiting) and nothing being sent.
    bool idle() const;
    // A character is in TD or on its way out.
    bool sending() const { return s_.td_full || s_.tx_busy; }
    // Characters written to TD that have not left the TX pin yet (0 to 2).
    unsigned unsent() const { return (s_.td_full ? 1u : 0u) + (s_.tx_busy ? 1u : 0u); }
    // The board ends: the characters in the shift register and TD leave the
    // line at once, so that nothing the firmware sent is lost.
    void finish_sending();

    LineMode mode() const { return mode_; }
    // Line rate the firmware programmed, in baud (0 while BRS gives none).
    double baud() const;
    // Bits per character and the time one character takes, in HCLK cycles.
    unsigned frame_bits() const;
    std::uint64_t frame_cycles() const;

    std::uint64_t overruns() const { return overruns_; }
    std::uint64_t flag_reads() const { return flag_reads_; }
    // Characters written to TD that never reached the host (transmitter off or
    // TX pin not in SCI function, or TD overwritten before it was taken).
    std::uint64_t tx_dropped() const { return tx_dropped_; }

private:
    // The line's state beside the register table.
    struct State {
        std::uint32_t errors; // sticky FLR flags, cleared by writing 1
        std::uint32_t flr; // recomputed by update_flags()

        bool rd_full;
        std::uint8_t rd;
        bool rx_busy; // a character is on the line towards RD
        std::uint8_t rx_shift;
        std::uint64_t rx_done;

        bool td_full;
        std::uint8_t td;
        bool tx_busy; // the shift register sends a character
        std::uint8_t tx_shift;
        std::uint64_t tx_done;
    };
    struct Held {
        bool full;
        std::uint8_t byte;
        std::uint64_t arrived;
    };

    std::uint32_t read_hook(const Reg &r, unsigned index) override;
    void write_hook(const Reg &r, unsigned index, std::uint32_t value) override;
    bool takes_writes(const Reg &r) const override;
    bool in_reset() const; // GCR0 holds the module in reset
    bool running() const;
    bool receiver_on() const;
    bool transmitter_on() const;
    bool tx_pin() const;
    void module_reset();
    void set_gcr1(std::uint32_t value, std::uint64_t now);
    void write_td(std::uint8_t byte, std::uint64_t now);
    void read_rd();
    void advance(std::uint64_t now);
    void emit(std::uint8_t byte);
    // The next character for the receiver: one a reset took off the line, or the host's next.
    bool take_input(std::uint8_t &byte, std::uint64_t &arrived);
    // A character on its way in when the receiver was reset: the host sent it, it starts again.
    void hold(std::uint8_t byte, std::uint64_t arrived) { held_ = Held{true, byte, arrived}; }
    void update_flags();
    void update_requests();
    // INTVECTn's code for a level (0: none).
    std::uint32_t vector(bool level1) const;

    BoardServices &services_;
    RequestLines *lines_ = nullptr;
    std::uint32_t requesting_ = 0, requesting_level_ = 0; // what the lines were last driven from
    Line &line_;
    LineMode mode_;
    // The registers the line reads on every access, bound once: a table
    // lookup each time would slow the polling loops.
    std::uint32_t &gcr0_, &gcr1_, &format_, &brs_, &pio0_, &setint_, &setintlvl_;
    State s_{};
    Held held_{};
    std::uint64_t rx_line_free_ = 0;  // the RX line is idle from this time on
    std::uint64_t rx_on_since_ = 0;   // the receiver has been on since
    std::uint64_t tx_written_ = 0;    // when TD was last written
    std::uint64_t overruns_ = 0;
    std::uint64_t flag_reads_ = 0;
    std::uint64_t tx_dropped_ = 0;
};

} // namespace kestrel::board
