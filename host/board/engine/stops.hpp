// What ends the current run, and when: a stop asked from outside (from a
// signal handler too, with a descriptor that wakes a wait), a reset asked for
// between two slices, a stop for a reason (the first reason counts), and a
// stop in front of the next block (Unicorn resumes a block stopped in the
// middle from its start, so stops asked inside an access are taken there).
#pragma once

#include "board_types.hpp"

#include <atomic>
#include <optional>
#include <string>

namespace kestrel::board {

class Stops {
public:
    Stops();
    ~Stops();
    Stops(const Stops &) = delete;
    Stops &operator=(const Stops &) = delete;

    // Async-signal-safe: the current or next run returns Stopped.
    void request_stop();
    bool stop_requested() const { return stop_requested_.load(); }
    // Takes the request (and empties the wake descriptor); true when there was one.
    bool take_stop_request();
    // Readable while a stop is requested: waits on the host end with it.
    int wake_fd() const { return wake_pipe_[0]; }

    // Resets the board between two slices of the current run (console C-a C-r).
    void request_reset(ResetCause cause)
    {
        reset_requested_ = cause;
        stop_at_next_block();
    }
    bool reset_requested() const { return reset_requested_.has_value(); }
    std::optional<ResetCause> take_reset_request()
    {
        const std::optional<ResetCause> cause = reset_requested_;
        reset_requested_.reset();
        return cause;
    }

    // Stops the current run as soon as possible, for `reason`.
    void stop_now(StopReason reason, std::string message)
    {
        if (!stopping_) {
            stopping_ = true;
            reason_ = reason;
            message_ = std::move(message);
        }
        stop_at_next_block();
    }
    bool stopping() const { return stopping_; }
    StopReason reason() const { return reason_; }
    const std::string &message() const { return message_; }
    // A run starts or ends: no reason to stop yet.
    void clear()
    {
        stopping_ = false;
        at_block_ = false;
        message_.clear();
    }

    // Stops in front of the next block (for stops asked inside an access).
    void stop_at_next_block() { at_block_ = true; }
    bool at_block() const { return at_block_; }
    void clear_at_block() { at_block_ = false; }

private:
    std::atomic<bool> stop_requested_{false};
    int wake_pipe_[2] = {-1, -1};
    std::optional<ResetCause> reset_requested_;
    bool stopping_ = false;
    StopReason reason_ = StopReason::Done;
    std::string message_;
    bool at_block_ = false;
};

} // namespace kestrel::board
