// The pacer: the one place that decides how emulated time relates to wall
// time. Idle pacing (the firmware polls an empty line: emulated time runs at
// most a ratio of seconds per wall second, so a peer has time to answer),
// real time (the emulated clock never runs ahead of the wall clock) and no
// pacing at all. Which ratio an idle wait gets depends on the peer: with
// Pacing::ByPeer the slow idle_ratio holds while a person may be typing, and
// real time after a program has sent a burst (a person gets a 2.5 s autoboot
// window, a loader's download does not wait 2 s for a quiet line). Waits
// happen between slices, on the line's backend, so an answer from the host
// ends them at once; they change nothing the firmware sees. A delay of the
// firmware (a counting loop that fast-forward skips) runs in real time where
// a program may be the peer: a delay is how the firmware lets a peer's late
// bytes pass (a second header sb sends for a second "C"), and it must last
// as long as on the device; for a person, or with no peer, it runs free.
#pragma once

#include "board_types.hpp"

#include <chrono>
#include <cstdint>

namespace kestrel::board {

class Line;
class Machine;

class Pacer {
public:
    // Polls between two looks at the wall clock when pacing without fast-forward.
    static constexpr std::uint64_t PACE_POLLS = 4096;
    // A program's burst counts for the pacing this long after it.
    static constexpr std::chrono::milliseconds PROGRAM_HOLD{2000};
    // With a program as the peer and a burst (a packet, a header) its last
    // input, one wait of the firmware that has an end of its own runs in real
    // time for at most this long, then to its end at once. Every wait for the
    // next packet (the byte timeout: 0.19 s) stays whole; a longer one (the
    // quiet line after a batch: 0.34 s) waits no longer for a program that
    // answers a burst in milliseconds if at all. After a short message (an
    // ACK, a "C") a receiver may owe its next answer after a second of its
    // own (rb at the end of a file): those waits are never cut.
    static constexpr std::chrono::milliseconds PROGRAM_WAIT{200};
    // A wait longer than that by the firmware's own count is no wait for the
    // next byte of a message but for a quiet line (0.34 s after a download):
    // a program that has sent nothing for this long after its burst is done.
    static constexpr std::chrono::milliseconds PROGRAM_QUIET{50};

    // What the firmware is doing while it is paced: running, polling an idle
    // line, or in a delay loop.
    enum class Wait { Busy, Idle, Delay };
    static Wait wait_of(bool idle) { return idle ? Wait::Idle : Wait::Busy; }

    Pacer(Machine &machine, Line &line, BoardOptions &options);

    // The emulated time the board may have reached by now (UINT64_MAX: no
    // limit). `ends`: the emulated time at which the firmware's wait ends by
    // itself, if it does (UINT64_MAX: only an answer ends it).
    std::uint64_t limit(Wait wait, std::uint64_t ends = ~0ull);
    // How far ahead of now one paced wait may aim: long while idle or in a
    // delay (the host ends an idle wait when it answers), short while busy in
    // real time.
    std::uint64_t quantum(Wait wait) const;
    // Asks for a wait until the wall clock allows `goal`: the run loop stops
    // in front of the next block and waits between slices.
    void request_wait(std::uint64_t goal, Wait wait);
    // Between slices: the wait asked for, or real time holding the clock back.
    void between_slices();
    // A wait was asked for and has not been waited yet (the slice ended for it).
    bool wait_asked() const { return wait_asked_; }
    // A poll of the line flags; `idle` as Sci::Line::flags_polled has it.
    // Only records (and may ask for a wait).
    void polled(bool idle);
    // The host sent a burst no person types: a program is the peer.
    void program_burst() { program_seen_ = Clock::now(); }
    bool program_peer() const;
    // The board was held: the wall time that passed does not count.
    void restart();
    void reset();
    void set_idle_ratio(double ratio) { options_.idle_ratio = ratio; }
    // Wall time spent in waits: all of them, and those of one kind (Idle: for
    // the host; Delay: the firmware's delays; Busy: a busy clock held to real time).
    std::chrono::nanoseconds waited() const { return paced_wait_; }
    std::chrono::nanoseconds waited(Wait kind) const { return waited_by_[static_cast<int>(kind)]; }

private:
    using Clock = std::chrono::steady_clock;
    // The ratio of an idle wait now, and of a delay (0: none).
    double idle_ratio() const;
    double delay_ratio() const;
    void anchor();
    // Waits on the backend until the wall clock allows `goal` (an idle wait
    // ends early when the host sends; any wait when a stop is asked for).
    void wait_for(std::uint64_t goal, Wait wait);

    Machine &machine_;
    Line &line_;
    BoardOptions &options_;
    std::uint64_t polls_since_pace_ = 0;
    // Anchors: emulated time and wall time taken together.
    bool idle_run_ = false;
    double run_ratio_ = 0; // the idle stretch's ratio
    std::uint64_t last_idle_poll_ = 0;
    std::uint64_t idle_emu0_ = 0;
    Clock::time_point idle_wall0_{};
    bool realtime_anchored_ = false;
    std::uint64_t realtime_emu0_ = 0;
    Clock::time_point realtime_wall0_{};
    Clock::time_point program_seen_{};
    // The firmware's wait that a program peer is given PROGRAM_WAIT (or
    // PROGRAM_QUIET) for: its end, when it began, and the wall time it gets.
    std::uint64_t program_wait_ends_ = ~0ull;
    Clock::time_point program_wait_wall0_{};
    Clock::duration program_wait_share_{};
    std::chrono::nanoseconds paced_wait_{0};
    std::chrono::nanoseconds waited_by_[3]{}; // by Wait
    bool wait_asked_ = false;
    std::uint64_t wait_goal_ = 0;
    Wait wait_kind_ = Wait::Busy;
};

} // namespace kestrel::board
