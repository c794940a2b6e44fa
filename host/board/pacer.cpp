// Pacing of emulated time against wall time (see pacer.hpp).
#include "pacer.hpp"

#include "line.hpp"
#include "machine.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace kestrel::board {

namespace {
// An idle stretch ends when 10 ms of emulated time pass without a look at the pace.
constexpr std::uint64_t IDLE_GAP = HCLK_HZ / 100;
// One idle wait aims at most 10 ms of emulated time ahead, a busy one in real time 1 ms.
constexpr std::uint64_t IDLE_QUANTUM = HCLK_HZ / 100;
constexpr std::uint64_t BUSY_QUANTUM = HCLK_HZ / 1000;
// A wait ends this much after the wall clock allows its goal: the clock then
// lags by up to this much and runs on for several characters before the next
// wait, instead of sleeping once per character.
constexpr std::chrono::microseconds SLACK{1000};
// How far real time may let the clock catch up at once after it fell behind.
constexpr std::uint64_t MAX_CREDIT = HCLK_HZ / 50;
} // namespace

Pacer::Pacer(Machine &machine, Line &line, BoardOptions &options) : machine_(machine), line_(line), options_(options)
{
}

void Pacer::reset()
{
    wait_asked_ = false;
    polls_since_pace_ = 0;
    idle_run_ = false;
    realtime_anchored_ = false;
    program_wait_ends_ = ~0ull;
}

void Pacer::anchor()
{
    if (!realtime_anchored_) {
        realtime_anchored_ = true;
        realtime_emu0_ = machine_.clock().now();
        realtime_wall0_ = Clock::now();
    }
}

void Pacer::restart()
{
    realtime_anchored_ = false;
    idle_run_ = false;
    program_wait_ends_ = ~0ull;
}

bool Pacer::program_peer() const
{
    return program_seen_ != Clock::time_point{} && Clock::now() - program_seen_ < PROGRAM_HOLD;
}

double Pacer::idle_ratio() const
{
    const double slow = options_.idle_ratio;
    if (options_.pacing == Pacing::Unpaced || slow <= 0 || line_.backend() == nullptr)
        return options_.realtime && options_.pacing != Pacing::Unpaced ? 1.0 : 0.0;
    if (options_.realtime)
        return std::min(slow, 1.0);
    if (options_.pacing == Pacing::ByPeer && program_peer())
        return std::max(slow, 1.0);
    return slow;
}

double Pacer::delay_ratio() const
{
    if (options_.pacing == Pacing::Unpaced || options_.idle_ratio <= 0 || line_.backend() == nullptr ||
        (options_.pacing == Pacing::ByPeer && !program_peer()))
        return options_.realtime && options_.pacing != Pacing::Unpaced ? 1.0 : 0.0;
    return 1.0;
}

std::uint64_t Pacer::quantum(Wait wait) const
{
    // A delay runs ahead by at most half the gap that ends a stretch, so that
    // one delay keeps one stretch (and one anchor) from start to end.
    return wait == Wait::Busy ? BUSY_QUANTUM : wait == Wait::Idle ? IDLE_QUANTUM : IDLE_GAP / 2;
}

std::uint64_t Pacer::limit(Wait wait, std::uint64_t ends)
{
    if (options_.pacing == Pacing::Unpaced)
        return ~0ull;
    const std::uint64_t now = machine_.clock().now();
    const double ratio = wait == Wait::Idle ? idle_ratio() : wait == Wait::Delay ? delay_ratio() : 0.0;
    if (ratio <= 0 || (options_.realtime && ratio >= 1.0)) {
        if (!options_.realtime)
            return ~0ull;
        anchor();
        const double s = std::chrono::duration<double>(Clock::now() - realtime_wall0_).count();
        const std::uint64_t allowed = realtime_emu0_ + static_cast<std::uint64_t>(s * static_cast<double>(HCLK_HZ));
        if (allowed > now + MAX_CREDIT) {
            // Far behind the wall clock (a slower idle stretch, a stop, a
            // wait a loaded machine let end late): the clock catches up by
            // MAX_CREDIT at once, and real time starts anew from there instead
            // of running ahead to catch up the rest. Never less: a board whose
            // every wait ends late still makes progress.
            realtime_emu0_ = now + MAX_CREDIT;
            realtime_wall0_ = Clock::now();
            return realtime_emu0_;
        }
        return allowed;
    }
    const Clock::time_point wall = Clock::now();
    if (!idle_run_ || now > last_idle_poll_ + IDLE_GAP || ratio != run_ratio_) {
        // A new idle stretch: time spent busy before it is not paced.
        idle_run_ = true;
        run_ratio_ = ratio;
        idle_emu0_ = now;
        idle_wall0_ = wall;
    }
    last_idle_poll_ = now;
    if (wait == Wait::Idle && ends != ~0ull && ratio >= 1.0 && options_.pacing == Pacing::ByPeer &&
        line_.last_input_burst() && program_peer()) {
        // One wait of the firmware is known by where it ends (the same across
        // the skips and waits that make it up).
        if (ends != program_wait_ends_) {
            program_wait_ends_ = ends;
            program_wait_wall0_ = wall;
            const double length = static_cast<double>(ends > now ? ends - now : 0) / static_cast<double>(HCLK_HZ);
            program_wait_share_ = length > std::chrono::duration<double>(PROGRAM_WAIT).count()
                                      ? Clock::duration(PROGRAM_QUIET)
                                      : Clock::duration(PROGRAM_WAIT);
        }
        if (wall - program_wait_wall0_ >= program_wait_share_)
            return ~0ull;
    }
    const double s = std::chrono::duration<double>(wall - idle_wall0_).count();
    return idle_emu0_ + static_cast<std::uint64_t>(s * ratio * static_cast<double>(HCLK_HZ));
}

void Pacer::request_wait(std::uint64_t goal, Wait wait)
{
    wait_asked_ = true;
    wait_goal_ = goal;
    wait_kind_ = wait;
    machine_.stops().stop_at_next_block();
}

void Pacer::between_slices()
{
    if (wait_asked_) {
        wait_asked_ = false;
        wait_for(wait_goal_, wait_kind_);
    } else if (options_.realtime && limit(Wait::Busy) < machine_.clock().now()) {
        wait_for(machine_.clock().now(), Wait::Busy);
    }
}

void Pacer::polled(bool idle)
{
    if (!idle)
        idle_run_ = false;
    // Polls that fast-forward does not skip look at the pace now and then.
    if (++polls_since_pace_ < PACE_POLLS)
        return;
    polls_since_pace_ = 0;
    if (limit(wait_of(idle)) < machine_.clock().now())
        request_wait(machine_.clock().now(), wait_of(idle));
}

void Pacer::wait_for(std::uint64_t goal, Wait wait)
{
    if (options_.pacing == Pacing::Unpaced)
        return;
    const bool idle = wait == Wait::Idle;
    const bool idle_paced =
        wait != Wait::Busy && idle_run_ && run_ratio_ > 0 && !(options_.realtime && run_ratio_ >= 1.0);
    if (!idle_paced && !options_.realtime)
        return;
    const double ratio = idle_paced ? run_ratio_ : 1.0;
    const std::uint64_t emu0 = idle_paced ? idle_emu0_ : realtime_emu0_;
    const Clock::time_point wall0 = idle_paced ? idle_wall0_ : realtime_wall0_;
    const double seconds = goal > emu0 ? static_cast<double>(goal - emu0) / (ratio * static_cast<double>(HCLK_HZ)) : 0;
    const Clock::time_point wall_goal =
        wall0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)) + SLACK;
    const bool attached = line_.backend() != nullptr;
    const Clock::time_point started = Clock::now();
    for (;;) {
        if (machine_.stops().stop_requested()) {
            machine_.stops().stop_at_next_block();
            break;
        }
        // An idle wait is for the host's answer: one that came already (read
        // between the slice and this wait, or by the wait itself) ends it.
        // Waiting on would hold a byte that is there for the rest of the
        // quantum (up to 67 ms at the default ratio, once per packet of an
        // upload to a quick receiver).
        if (idle && idle_paced && !line_.idle())
            break;
        const Clock::time_point now = Clock::now();
        if (now >= wall_goal)
            break;
        // Rounded up: one wait on the backend covers the rest.
        const double left_ms = std::chrono::duration<double, std::milli>(wall_goal - now).count();
        const int ms = std::max(1, static_cast<int>(std::ceil(left_ms)));
        if (attached) {
            if (line_.service(ms) && wait != Wait::Delay)
                break; // the host answered (a delay lasts its time whatever comes)
        } else {
            std::this_thread::sleep_until(wall_goal);
        }
    }
    const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
    paced_wait_ += waited;
    waited_by_[static_cast<int>(wait)] += waited;
}

} // namespace kestrel::board
