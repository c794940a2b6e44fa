// Pacing of emulated time against wall time (see pacer.hpp).
#include "pacer.hpp"

#include "line.hpp"
#include "machine.hpp"

#include <thread>

namespace kestrel::board {

namespace {
// An idle stretch ends when 10 ms of emulated time pass without a look at the pace.
constexpr std::uint64_t IDLE_GAP = HCLK_HZ / 100;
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
}

void Pacer::anchor()
{
    if (!realtime_anchored_) {
        realtime_anchored_ = true;
        realtime_emu0_ = machine_.now();
        realtime_wall0_ = Clock::now();
    }
}

void Pacer::restart()
{
    realtime_anchored_ = false;
    idle_run_ = false;
}

std::uint64_t Pacer::limit(bool idle)
{
    const std::uint64_t now = machine_.now();
    if (options_.realtime) {
        anchor();
        const double s = std::chrono::duration<double>(Clock::now() - realtime_wall0_).count();
        return realtime_emu0_ + static_cast<std::uint64_t>(s * static_cast<double>(HCLK_HZ));
    }
    if (!idle || options_.idle_ratio <= 0 || line_.backend() == nullptr)
        return ~0ull;
    if (!idle_run_ || now > last_idle_poll_ + IDLE_GAP) {
        // A new idle stretch: time spent busy before it is not paced.
        idle_run_ = true;
        idle_emu0_ = now;
        idle_wall0_ = Clock::now();
    }
    last_idle_poll_ = now;
    const double s = std::chrono::duration<double>(Clock::now() - idle_wall0_).count();
    return idle_emu0_ + static_cast<std::uint64_t>(s * options_.idle_ratio * static_cast<double>(HCLK_HZ));
}

void Pacer::request_wait(std::uint64_t goal, bool idle)
{
    wait_asked_ = true;
    wait_goal_ = goal;
    wait_idle_ = idle;
    machine_.stop_at_next_block();
}

void Pacer::between_slices()
{
    if (wait_asked_) {
        wait_asked_ = false;
        wait_for(wait_goal_, wait_idle_);
    } else if (options_.realtime && limit(false) < machine_.now()) {
        wait_for(machine_.now(), false);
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
    if (limit(idle) < machine_.now())
        request_wait(machine_.now(), idle);
}

void Pacer::wait_for(std::uint64_t goal, bool idle)
{
    const bool rt = options_.realtime;
    const double ratio = rt ? 1.0 : options_.idle_ratio;
    const bool attached = line_.backend() != nullptr;
    if (ratio <= 0 || (!rt && (!idle || !attached)))
        return;
    const std::uint64_t emu0 = rt ? realtime_emu0_ : idle_emu0_;
    const Clock::time_point wall0 = rt ? realtime_wall0_ : idle_wall0_;
    const double seconds = goal > emu0 ? static_cast<double>(goal - emu0) / (ratio * static_cast<double>(HCLK_HZ)) : 0;
    const Clock::time_point wall_goal = wall0 + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(seconds));
    const Clock::time_point started = Clock::now();
    struct Account {
        Pacer &p;
        Clock::time_point started;
        ~Account() { p.paced_wait_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started); }
    } account{*this, started};
    for (;;) {
        if (machine_.stop_requested()) {
            machine_.stop_at_next_block();
            return;
        }
        const Clock::time_point now = Clock::now();
        if (now >= wall_goal)
            return;
        const auto left = wall_goal - now;
        const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
        if (attached && ms >= 1) {
            if (line_.service(ms))
                return;
            continue;
        }
        std::this_thread::sleep_for(left);
        if (attached)
            line_.service(0);
        return;
    }
}

} // namespace kestrel::board
