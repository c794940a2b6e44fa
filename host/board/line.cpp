// The line: input from the host, output to the host and to output(), and
// what a poll of the line flags does.
#include "line.hpp"

#include "machine.hpp"
#include "pacer.hpp"

#include <poll.h>

#include <algorithm>

namespace kestrel::board {

namespace {
constexpr std::size_t TX_CHUNK = 64u << 10; // output handed over at once at most
// Between busy slices output that the firmware is still sending waits for
// the rest of its message (one write, and one wake-up of the peer, per
// packet instead of one per slice), up to this much or this long.
constexpr std::size_t TX_BATCH = 4u << 10;
constexpr std::chrono::milliseconds TX_LATENCY{5};
constexpr std::uint8_t ACK = 0x06, NAK = 0x15, CRC_REQUEST = 'C'; // a YMODEM receiver's answers
// Output kept for a request's late flush at most: a header or a packet, a few times over.
constexpr std::size_t EXPOSED_MAX = 4096;
} // namespace

Line::Line(Machine &machine, Pacer &pacer) : machine_(machine), pacer_(pacer) {}

Line::~Line() { flush(true); }

RunResult Line::run_until_output(std::string_view text, Limits limits, std::size_t from)
{
    Machine::Target t;
    t.kind = Machine::Target::Output;
    t.text = std::string(text);
    t.from = from == std::string::npos ? output_.size() : from;
    if (output_.find(t.text, t.from) != std::string::npos)
        return RunResult{StopReason::OutputMatched, 0, {}};
    return machine_.run_target(t, limits);
}

RunResult Line::run_until_polls(std::uint64_t polls, Limits limits)
{
    Machine::Target t;
    t.kind = Machine::Target::Polls;
    t.polls_end = sci_->flag_reads() + polls;
    if (polls == 0)
        return RunResult{StopReason::PollsReached, 0, {}};
    return machine_.run_target(t, limits);
}

void Line::feed(std::string_view bytes)
{
    for (char c : bytes)
        fed_.push_back(Fed{static_cast<std::uint8_t>(c), machine_.clock().now()});
    sci_->tick(machine_.clock().now());
}

void Line::feed(const std::vector<std::uint8_t> &bytes)
{
    for (std::uint8_t c : bytes)
        fed_.push_back(Fed{c, machine_.clock().now()});
    sci_->tick(machine_.clock().now());
}

void Line::attach(std::unique_ptr<SerialBackend> backend)
{
    flush(true);
    tx_.clear();
    backend_ = std::move(backend);
    run_ = 0;
    ahead_pos_ = ahead_len_ = 0;
    host_ready_ = false;
    peer_flushes_ = awaiting_flush_ = holding_ = false;
    unconfirmed_ = keeping_ = false;
    exposed_.clear();
    last_taken_ = {};
    if (backend_) {
        backend_->set_wake_fd(machine_.stops().wake_fd());
        flush_mark_ = backend_->input_flushes();
    }
}

void Line::taken(std::uint8_t byte, Clock::time_point now)
{
    const bool quiet = last_taken_ == Clock::time_point{} || now - last_taken_ >= QUIET;
    last_taken_ = now;
    if (!backend_->reports_flushes())
        return;
    // The peer sent again: it has read what went before (or asks for it anew).
    unconfirmed_ = keeping_ = false;
    exposed_.clear();
    const bool answer = byte == ACK || byte == NAK || byte == CRC_REQUEST;
    if (!answer || run_ >= BURST) {
        // A person's key, a command, a packet: not a receiver that flushes.
        peer_flushes_ = awaiting_flush_ = false;
        return;
    }
    // A flush read with this byte, or just before it, counts: the kernel
    // hands a pending status out ahead of pending data.
    if (peer_flushes_ || (quiet && byte != ACK)) {
        awaiting_flush_ = true;
    } else {
        unconfirmed_ = true;
        unconfirmed_since_ = now;
        keeping_ = byte != ACK; // rb flushes after each request; not after the header's ACK
    }
    look_at_flushes(false);
}

void Line::look_at_flushes(bool empty)
{
    const std::uint64_t seen = backend_->input_flushes();
    if (unconfirmed_ && seen > flush_mark_)
        learned_from_request(true);
    else if (unconfirmed_ && Clock::now() - unconfirmed_since_ >= FLUSH_WAIT)
        unconfirmed_ = keeping_ = false; // a peer that does not flush
    if (!keeping_)
        exposed_.clear();
    if (awaiting_flush_ && seen > flush_mark_) {
        awaiting_flush_ = false;
        peer_flushes_ = true;
    }
    // Flushes seen while nothing was there to read came before the host's next message.
    if (empty)
        flush_mark_ = seen;
}

void Line::hold()
{
    const Clock::time_point end = hold_start_ + HOLD_LIMIT;
    look_at_flushes(false);
    while (awaiting_flush_) {
        if (machine_.stops().stop_requested()) {
            machine_.stops().stop_at_next_block(); // still held when the run goes on
            return;
        }
        const Clock::time_point now = Clock::now();
        if (now >= end) {
            // Neither a flush nor a byte came: this peer does not flush (any more).
            awaiting_flush_ = peer_flushes_ = false;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
        const SerialBackend::FlushWait w = backend_->wait_for_flush(static_cast<int>(left));
        look_at_flushes(false);
        if (w == SerialBackend::FlushWait::Input && awaiting_flush_) {
            // The peer sent instead of flushing: the answer goes, and the
            // byte, once taken, tells what this peer is.
            awaiting_flush_ = false;
        }
    }
    holding_ = false;
    flush_mark_ = backend_->input_flushes();
    pacer_.restart(); // the board stood still: the wall time that passed does not count
}

void Line::learned_from_request(bool resend)
{
    unconfirmed_ = false;
    peer_flushes_ = true;
    if (resend && keeping_ && !exposed_.empty())
        backend_->write(reinterpret_cast<const std::uint8_t *>(exposed_.data()), exposed_.size());
    keeping_ = false;
    exposed_.clear();
}

void Line::write_out(const std::string &bytes)
{
    if (keeping_) {
        // A flush that came meanwhile discarded what was kept: that goes first.
        backend_->look_for_flushes();
        look_at_flushes(false);
    }
    backend_->write(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    if (!keeping_)
        return;
    backend_->look_for_flushes();
    if (backend_->input_flushes() > flush_mark_) {
        // The flush came while these bytes were written: whether before or
        // after them cannot be told, so nothing is sent again.
        learned_from_request(false);
    } else if (backend_->unsent() > 0 || exposed_.size() + bytes.size() > EXPOSED_MAX) {
        keeping_ = false; // what reaches the peer when is no longer known
        exposed_.clear();
    } else {
        exposed_ += bytes; // its flush is still to come and will discard them
    }
}

void Line::flush(bool force)
{
    if (!backend_)
        return;
    if (!tx_.empty() && (force || !holding_)) {
        write_out(tx_);
        tx_.clear();
    }
    backend_->flush();
}

bool Line::service(int wait_ms)
{
    if (!backend_)
        return false;
    if (holding_) {
        hold();
        if (holding_)
            return false; // a stop was asked for first
    }
    const bool message_goes_on = wait_ms == 0 && tx_.size() < TX_BATCH && sci_ != nullptr && sci_->sending() &&
                                 Clock::now() - tx_since_ < TX_LATENCY;
    if (message_goes_on)
        backend_->flush(); // only what the backend could not take before
    else
        flush();
    if (host_ready_ || ahead_pos_ < ahead_len_) {
        // A byte the receiver has not taken yet: nothing new can come before
        // it, so only the wait is left (a stop request ends it).
        if (wait_ms > 0) {
            pollfd p{machine_.stops().wake_fd(), POLLIN, 0};
            poll(&p, 1, wait_ms);
        }
        return false;
    }
    if (!backend_->can_receive(wait_ms)) {
        look_at_flushes(true);
        return false;
    }
    look_at_flushes(false);
    host_ready_ = true;
    ready_since_ = machine_.clock().now();
    run_ = 0;
    sci_->tick(machine_.clock().now()); // an idle receiver takes the first byte now
    return true;
}

bool Line::pull(std::uint8_t &byte, std::uint64_t &arrived)
{
    if (!fed_.empty()) {
        byte = fed_.front().byte;
        arrived = fed_.front().arrived;
        fed_.pop_front();
        return true;
    }
    if (ahead_pos_ == ahead_len_) {
        if (!host_ready_)
            return false;
        // Without waiting; a person's key alone, so the rest stays with the host.
        ahead_pos_ = 0;
        ahead_len_ = backend_->receive(ahead_, run_ >= BURST ? READ_AHEAD : 1);
        if (ahead_len_ == 0) {
            host_ready_ = false;
            look_at_flushes(true);
            return false;
        }
    }
    byte = ahead_[ahead_pos_++];
    arrived = ready_since_;
    if (++run_ == BURST)
        pacer_.program_burst();
    taken(byte, Clock::now());
    return true;
}

void Line::transmitted(std::uint8_t byte)
{
    ++sent_;
    if (backend_) {
        if (tx_.empty())
            tx_since_ = Clock::now();
        tx_.push_back(static_cast<char>(byte));
        if (awaiting_flush_ && !holding_) {
            // The answer waits for the peer's flush; the board stands still meanwhile.
            holding_ = true;
            hold_start_ = Clock::now();
            machine_.stops().stop_at_next_block();
        }
        if (tx_.size() >= TX_CHUNK)
            flush(tx_.size() >= 4 * TX_CHUNK); // a fast line sends much within one slice
    }
    if (observer_)
        observer_(byte);
    for (const Observer &o : observers_)
        if (o(byte))
            machine_.stops().stop_now(StopReason::Observed, {});
    if (kept_ == 0)
        return;
    Machine::Target *target = machine_.target();
    if (output_.size() >= kept_ + kept_ / 4) {
        // Past the bound: the oldest go, a quarter of it at a time.
        const std::size_t drop = output_.size() - kept_ + 1;
        output_.erase(0, drop);
        if (target != nullptr && target->kind == Machine::Target::Output)
            target->from = target->from > drop ? target->from - drop : 0;
    }
    output_.push_back(static_cast<char>(byte));
    if (target != nullptr && target->kind == Machine::Target::Output && !target->matched) {
        const std::size_t n = target->text.size();
        const std::size_t from = std::max(target->from, output_.size() >= n ? output_.size() - n : 0);
        if (output_.find(target->text, from) != std::string::npos) {
            target->matched = true;
            machine_.stops().stop_at_next_block();
        }
    }
}

void Line::flags_polled(bool idle)
{
    Machine::Target *target = machine_.target();
    if (target != nullptr && target->kind == Machine::Target::Polls && sci_->flag_reads() >= target->polls_end) {
        target->matched = true;
        machine_.stops().stop_at_next_block();
    }
    pacer_.polled(idle);
}

} // namespace kestrel::board
