// Speed of the virtual board: the autoboot window of the real firmware in
// wall time, with every pass executed (as polls of FLR and instructions per
// wall second), with fast-forward, with every block counted for coverage,
// and paced at the default idle ratio.
#include "bench.hpp"

#include "block_counts.hpp"
#include "lcov.hpp"
#include "line_table.hpp"

#include "bl_config.h"
#include "harness.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

using namespace kestrel;
using namespace kestrel::test;

namespace {

struct Window {
    double seconds;
    std::uint64_t polls;
    std::uint64_t instructions;
};

// From the end of the prompt to the application's entry.
Window autoboot_window(Board &b)
{
    boot_to_prompt(b);
    const std::uint64_t polls0 = b.sci().flag_reads();
    const auto t0 = std::chrono::steady_clock::now();
    const RunResult r =
        b.machine().run_until_pc(board::Images::APP_START, limits(400'000'000, std::chrono::seconds(120)));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r.reason != StopReason::PcReached)
        throw std::runtime_error("the application was not entered");
    return {s, b.sci().flag_reads() - polls0, r.instructions};
}

} // namespace

KESTREL_BENCH(board_speed, "Board speed: the autoboot window of kestrel.elf")
{
    BoardOptions plain;
    plain.fast_forward = false;
    auto b = make_board(plain);
    const Window w = autoboot_window(*b);
    const std::string polls = std::to_string(w.polls) + " FLR polls";
    report.figure("autoboot window, every pass executed, wall", w.seconds, "s",
                  polls + ", " + std::to_string(static_cast<double>(w.instructions) / 150e6).substr(0, 5) +
                      " s emulated");
    report.figure("FLR polls per wall second, every pass executed", static_cast<double>(w.polls) / w.seconds, "polls/s");
    report.figure("emulated instructions per wall second, every pass executed",
                  static_cast<double>(w.instructions) / w.seconds, "instr/s");

    // Busy code with the block counts --coverage adds, then the tracefile made from them.
    auto counted = make_board(plain);
    board::BlockCounts counts;
    counted->machine().count_blocks(&counts);
    const Window c = autoboot_window(*counted);
    report.figure("autoboot window, every pass executed, blocks counted (--coverage), wall", c.seconds, "s",
                  std::to_string(c.seconds / w.seconds).substr(0, 4) + " times the time without");
    const auto t0 = std::chrono::steady_clock::now();
    const std::string trace =
        coverage::lcov_tracefile({coverage::LineTable::read(firmware_file("kestrel.elf"))}, counts.blocks());
    report.figure("tracefile of kestrel.elf from the counts, wall",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1e3, "ms",
                  std::to_string(trace.size()) + " bytes");

    auto skipping = make_board();
    const Window f = autoboot_window(*skipping);
    report.figure("autoboot window, fast-forward, wall", f.seconds, "s",
                  f.polls == w.polls && f.instructions == w.instructions ? "the same polls and instructions"
                                                                         : "DIFFERENT: " + std::to_string(f.polls) +
                                                                               " FLR polls");

    // At the program's default idle ratio, with a peer that never answers.
    BoardOptions o;
    o.idle_ratio = board::DEFAULT_IDLE_RATIO;
    auto waiting = make_board(o);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        throw std::runtime_error("socketpair");
    waiting->line().attach(std::make_unique<board::FdSerial>(sv[0], sv[0], true));
    const Window idle = autoboot_window(*waiting);
    close(sv[1]);
    report.figure("autoboot window at idle ratio " + std::to_string(board::DEFAULT_IDLE_RATIO).substr(0, 4) +
                      ", a silent peer, wall",
                  idle.seconds, "s", "a YMODEM byte timeout is half as many polls");
}
