// The board's vocabulary shared by its parts and its callers: options, reset
// causes, why a run stopped and what it bounds.
#pragma once

#include "peripheral.hpp"
#include "sci.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::board {

enum class ResetCause { PowerOn, Debug, External, Cpu, Software, Watchdog, Watchdog2, Osc, None };
// "poweron", "debug", "external", "cpu", "software", "watchdog", "watchdog2", "osc", "none".
std::optional<ResetCause> parse_reset_cause(std::string_view name);
const char *to_string(ResetCause cause);
// The SYSESR flags the cause leaves behind.
std::uint32_t reset_flags(ResetCause cause);

// Emulated seconds per wall second while idle: the autoboot window of
// 9,437,184 polls (56.6 million cycles, 0.377 s at 150 MHz) takes about 2.5 s
// of wall time, a YMODEM byte timeout (4,718,592 polls, 0.189 s) about 1.25 s,
// long enough for lrzsz, which waits about a second for some answers.
constexpr double DEFAULT_IDLE_RATIO = 0.15;

// How much of the firmware's output Board::output() keeps by default: more
// than any test or script reads back, and a bound for a board that runs for days.
constexpr std::size_t DEFAULT_KEPT_OUTPUT = 16u << 20;

// How idle waits relate to the peer.
enum class Pacing {
    Fixed,   // every idle wait at idle_ratio
    ByPeer,  // idle_ratio while a person may be the peer; real time after a
             // program's burst (a packet, a command line) for a while
    Unpaced, // no waits at all, not even for real time: a run with nobody on the line
};

struct BoardOptions {
    std::string flash_path;          // empty: a temporary image, gone with the board
    LineMode line = LineMode::Paced;
    ResetCause reset_cause = ResetCause::PowerOn;
    bool gpio_a7_high = true;        // force-update pin: high = not pressed
    bool pll_lock = true;            // false: the PLLs never lock
    std::uint32_t esm_group3 = 0;    // ESM group-3 status at reset
    bool strict = true;              // unclaimed accesses and violations stop the board
    // Idle pacing: while the firmware polls an empty line with nothing to send
    // and a serial backend is attached, emulated time runs at most this many
    // seconds per second of wall time, waiting on the backend (an answer ends
    // the wait). Gives a real peer time to answer without changing what the
    // firmware sees. 0 runs free; DEFAULT_IDLE_RATIO is the program's default.
    double idle_ratio = 0;
    Pacing pacing = Pacing::Fixed;
    // The emulated clock never runs ahead of the wall clock (the board
    // sleeps). Idle waits still take at least as long as idle_ratio gives, so
    // a late peer never meets a shorter timeout than without real time.
    bool realtime = false;
    // Skip the passes of polling loops whose outcome is known (see above).
    bool fast_forward = true;
    // output() keeps the newest this many bytes of the firmware's output
    // (0: none; output observers work without, run_until_output does not).
    std::size_t kept_output = DEFAULT_KEPT_OUTPUT;
    // The flash controller logs every operation (erase, program, enable) for
    // the library's callers; a board that runs for long does without.
    bool flash_log = true;
    // Where warnings go (non-strict accesses, dropped output). Default: stderr.
    std::function<void(const std::string &)> warn;
};

enum class StopReason {
    OutputMatched,   // run_until_output: the text appeared
    PcReached,       // run_until_pc / run_until_symbol / call: the address was reached
    PollsReached,    // run_until_polls: that many FLR reads
    Done,            // run_for: the instructions ran
    Budget,          // the instruction budget ran out first
    WallClock,       // the wall-clock backstop ran out first
    Unclaimed,       // strict: an access to an address no model or memory claims
    Violation,       // strict: a rule of the device was broken
    PowerCut,        // a model cut the power
    Fault,           // the emulator failed (message says why)
    FaultLoop,       // the same fault taken again and again with nothing changed
    Stopped,         // request_stop() (signal, console quit)
    Breakpoint,      // in front of an instruction at a breakpoint
    Stepped,         // step: the one instruction ran
    Interrupted,     // the interrupt poll asked for it
    Exited,          // the firmware ended the run (semihosting SYS_EXIT)
    Observed,        // an output observer asked for it
};
const char *to_string(StopReason reason);
std::ostream &operator<<(std::ostream &os, StopReason reason);

struct RunResult {
    StopReason reason;
    std::uint64_t instructions; // executed during this run
    std::string message;        // what stopped the board, for faults and violations
    bool ok(StopReason wanted) const { return reason == wanted; }
};
std::ostream &operator<<(std::ostream &os, const RunResult &r);

// Bounds of one run: an instruction budget and a wall-clock backstop.
struct Limits {
    std::uint64_t instructions = 4'000'000'000ull;
    std::chrono::milliseconds wall{std::chrono::minutes(5)};
};

struct AccessCount {
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
};

struct CallResult {
    RunResult run;
    std::uint32_t r0 = 0;
    bool ok() const { return run.reason == StopReason::PcReached; }
};

enum class Mode : std::uint32_t {
    User = 0x10, Fiq = 0x11, Irq = 0x12, Supervisor = 0x13, Abort = 0x17, Undefined = 0x1B, System = 0x1F
};

} // namespace kestrel::board
