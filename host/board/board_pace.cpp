// Pacing of emulated time against wall time: idle pacing (the firmware polls
// an empty line: emulated time runs at most idle_ratio seconds per wall
// second) and real time (the emulated clock never runs ahead of the wall
// clock). Waits happen on the serial backend, so an answer from the host ends
// them at once; they change nothing the firmware sees.
#include "board.hpp"

#include "board_internal.hpp"

#include <thread>

namespace kestrel::board {

namespace {
using Clock = std::chrono::steady_clock;
// An idle stretch ends when 10 ms of emulated time pass without a look at the pace.
constexpr std::uint64_t IDLE_GAP = HCLK_HZ / 100;
} // namespace

void Board::pace_anchor()
{
    if (!realtime_anchored_) {
        realtime_anchored_ = true;
        realtime_emu0_ = icount_;
        realtime_wall0_ = Clock::now();
    }
}

void Board::restart_pacing()
{
    realtime_anchored_ = false;
    idle_run_ = false;
}

std::uint64_t Board::paced_limit(bool idle)
{
    if (options_.realtime) {
        pace_anchor();
        const double s = std::chrono::duration<double>(Clock::now() - realtime_wall0_).count();
        return realtime_emu0_ + static_cast<std::uint64_t>(s * static_cast<double>(HCLK_HZ));
    }
    if (!idle || options_.idle_ratio <= 0 || !backend_)
        return ~0ull;
    if (!idle_run_ || icount_ > last_idle_poll_ + IDLE_GAP) {
        // A new idle stretch: time spent busy before it is not paced.
        idle_run_ = true;
        idle_emu0_ = icount_;
        idle_wall0_ = Clock::now();
    }
    last_idle_poll_ = icount_;
    const double s = std::chrono::duration<double>(Clock::now() - idle_wall0_).count();
    return idle_emu0_ + static_cast<std::uint64_t>(s * options_.idle_ratio * static_cast<double>(HCLK_HZ));
}

void Board::wait_for(std::uint64_t goal, bool idle)
{
    const bool rt = options_.realtime;
    const double ratio = rt ? 1.0 : options_.idle_ratio;
    if (ratio <= 0 || (!rt && (!idle || !backend_)))
        return;
    const std::uint64_t emu0 = rt ? realtime_emu0_ : idle_emu0_;
    const Clock::time_point wall0 = rt ? realtime_wall0_ : idle_wall0_;
    const double seconds = goal > emu0 ? static_cast<double>(goal - emu0) / (ratio * static_cast<double>(HCLK_HZ)) : 0;
    const Clock::time_point wall_goal = wall0 + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(seconds));
    const Clock::time_point started = Clock::now();
    struct Account {
        Board &b;
        Clock::time_point started;
        ~Account() { b.paced_wait_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started); }
    } account{*this, started};
    for (;;) {
        if (stop_requested_.load()) {
            stop_at_next_block();
            return;
        }
        const Clock::time_point now = Clock::now();
        if (now >= wall_goal)
            return;
        const auto left = wall_goal - now;
        const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
        if (backend_ && ms >= 1) {
            if (service_serial(ms))
                return;
            continue;
        }
        std::this_thread::sleep_for(left);
        if (backend_)
            service_serial(0);
        return;
    }
}

} // namespace kestrel::board
