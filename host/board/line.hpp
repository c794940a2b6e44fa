// The line: the host side of SCI1. The SCI model pulls the host's bytes
// from it when its receiver can hold one, so bytes the firmware has not
// taken stay in the backend (the pty's or socket's buffer). It keeps the
// firmware's output, passes it to the serial backend and tells the run loop
// when an awaited text has appeared.
//
// Peers that flush: rb writes each answer (ACK, NAK or "C") and at once
// discards its input (tcflush), so an answer of the board that reached it
// before that flush would be lost, however late a busy machine lets rb run.
// On a backend that sees the peer's flushes (the pty) the line learns that
// its peer flushes after its answers, and then holds the firmware's answer to
// such a message until it has seen the flush; a new receiver's first request
// (after a quiet line) is held the same way. While an answer is held the
// board stands still, so no emulated timeout runs out meanwhile and the
// firmware sees nothing of it. The hold ends on an event: the flush, a byte
// from the peer (whatever it sends decides what it is: a person's key or a
// packet unlearns it), or the board's stop; HOLD_LIMIT only bounds a peer
// that does none of these. Peers that never flush (kestrel-load, sb, a
// socket) get their answers at once.
// A request that comes at once after other input (rb started by a script
// right behind the "2" reads the prompt and asks straight away) cannot be
// told from one of kestrel-load, which never flushes: its answer goes out at
// once, and a flush that follows it teaches the line that this peer flushes.
// If that flush comes late, it has discarded the answer (the peer reads
// nothing between its request and its flush), so the line sends it again.
// A long burst (a packet, a command line) tells the pacer that a program is the peer.
#pragma once

#include "board_types.hpp"
#include "sci.hpp"
#include "serial.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::board {

class Machine;
class Pacer;

class Line : public Sci::Line {
public:
    // Bytes in a row from the host that no person types.
    static constexpr std::size_t BURST = 8;
    // Within a burst the line reads this many at once (one read per byte
    // would cost a third of a download's time); otherwise one at a time.
    static constexpr std::size_t READ_AHEAD = 64;
    // An answer waits for the peer's flush until it comes, the peer sends a
    // byte, or the board stops; this is only the limit for a peer that does
    // none of these (it then no longer counts as one that flushes).
    static constexpr std::chrono::milliseconds HOLD_LIMIT{10000};
    // How long after a request the answer went out unheld its flush still
    // teaches the line that the peer flushes.
    static constexpr std::chrono::milliseconds FLUSH_WAIT{1000};
    // A request after this much silence from the host may come from a new
    // receiver (rb reads the line for up to a second before its first "C"):
    // it waits for a flush even before the line has learned that the peer flushes.
    static constexpr std::chrono::milliseconds QUIET{500};

    Line(Machine &machine, Pacer &pacer);
    ~Line() override;
    void set_sci(Sci &sci) { sci_ = &sci; }

    // Sees every byte the firmware sends as it leaves the TX pin; true ends
    // the current run in front of the next block (StopReason::Observed).
    using Observer = std::function<bool(std::uint8_t byte)>;

    void feed(std::string_view bytes);
    void feed(const std::vector<std::uint8_t> &bytes);
    // The newest output, up to the bound the board was made with.
    const std::string &output() const { return output_; }
    void clear_output() { output_.clear(); }
    void set_kept_output(std::size_t bytes) { kept_ = bytes; }
    // Runs the machine until `text` appears in the output produced from
    // position `from` (default: what is new from this call on).
    RunResult run_until_output(std::string_view text, Limits limits = {}, std::size_t from = std::string::npos);
    // Runs the machine until `polls` more reads of SCI1's FLR have happened.
    RunResult run_until_polls(std::uint64_t polls, Limits limits = {});
    // Every byte sent since the board was made (kept or not).
    std::uint64_t output_count() const { return sent_; }
    void add_observer(Observer observer) { observers_.push_back(std::move(observer)); }
    // Routes the line's host side to `backend` (nullptr: the library only).
    void attach(std::unique_ptr<SerialBackend> backend);
    SerialBackend *backend() { return backend_.get(); }
    // Between slices: sends pending output and looks whether the host has
    // sent something, waiting up to `wait_ms` for it; true when it has.
    bool service(int wait_ms);
    // Sees every byte the firmware sends as it leaves the TX pin (empty: none).
    void set_observer(std::function<void(std::uint8_t)> observer) { observer_ = std::move(observer); }
    // Hands the output collected since the last service to the backend
    // (held back while an answer waits for the peer's flush, unless `force`).
    void flush(bool force = false);
    // Output waits for the peer's flush: the run loop must not run a slice
    // before service() has waited for it.
    bool holding() const { return holding_; }
    // Whether the line has learned that its peer flushes after its answers.
    bool peer_flushes() const { return peer_flushes_; }

    // Sci::Line
    void transmitted(std::uint8_t byte) override;
    bool pull(std::uint8_t &byte, std::uint64_t &arrived) override;
    bool input_waiting() const override { return !fed_.empty() || ahead_pos_ < ahead_len_ || host_ready_; }
    // Bytes the receiver has not taken: all that feed() gave, those read
    // ahead, and one for a backend that had some at the last look (the rest
    // are the backend's).
    std::size_t input_pending() const { return fed_.size() + (ahead_len_ - ahead_pos_) + (host_ready_ ? 1u : 0u); }
    // Nothing is being received or sent and nothing waits to be: what an
    // idle poll of the flags saw (a byte the host sent since ends an idle wait).
    bool idle() const { return sci_ == nullptr || sci_->idle(); }
    // The host's last input came in a burst (a packet, a header), not as a
    // short message that a program may still owe the next part of.
    bool last_input_burst() const { return run_ >= BURST; }
    void flags_polled(bool idle) override;

private:
    Machine &machine_;
    Pacer &pacer_;
    Sci *sci_ = nullptr;
    struct Fed {
        std::uint8_t byte;
        std::uint64_t arrived;
    };
    std::deque<Fed> fed_; // what feed() gave, for the library's callers
    std::unique_ptr<SerialBackend> backend_;
    // The backend had bytes to read at the last look (and no read since came back empty).
    bool host_ready_ = false;
    std::uint64_t ready_since_ = 0; // the emulated time of that look
    using Clock = std::chrono::steady_clock;
    // A byte taken from the backend: whether the peer's flush is to be awaited.
    void taken(std::uint8_t byte, Clock::time_point now);
    // After a look at the backend (`empty`: it had nothing to read).
    void look_at_flushes(bool empty);
    // Waits, the board standing still, until the held answer may go.
    void hold();
    // The request of a peer not known to flush was followed by its flush: it
    // flushes; what it discarded goes again (`resend`).
    void learned_from_request(bool resend);
    // Writes output to the backend, keeping what a request's late flush may discard.
    void write_out(const std::string &bytes);

    // Flush tracking (on a backend that reports flushes).
    bool peer_flushes_ = false;    // learned: the peer flushes after its answers
    bool awaiting_flush_ = false;  // a receiver's answer was taken, its flush not seen yet
    bool holding_ = false;         // output waits for that flush; the board stands still
    std::uint64_t flush_mark_ = 0; // the peer's flushes when the backend was last seen empty
    Clock::time_point hold_start_{};
    // A request (C, NAK) or ACK of a peer not known to flush went to the
    // firmware unheld; its flush has not been seen (for FLUSH_WAIT at most).
    bool unconfirmed_ = false;
    Clock::time_point unconfirmed_since_{};
    // Output written since that request (not an ACK) that its flush, if it
    // comes, will have discarded; false once that cannot be told.
    bool keeping_ = false;
    std::string exposed_;

    std::uint8_t ahead_[READ_AHEAD];
    std::size_t ahead_pos_ = 0, ahead_len_ = 0;
    std::size_t run_ = 0;             // bytes taken from the backend since it last ran dry
    Clock::time_point last_taken_{};  // when the last byte from the backend was taken
    std::string output_;
    std::function<void(std::uint8_t)> observer_;
    std::size_t kept_ = 0;
    std::uint64_t sent_ = 0;
    // Output for the backend, handed over between slices in one write.
    std::string tx_;
    Clock::time_point tx_since_{}; // when its oldest byte was sent
    std::vector<Observer> observers_;
};

} // namespace kestrel::board
