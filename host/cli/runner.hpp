// kestrel-board as a runner: takes the steps of a run in order (output
// expected, input sent at the line's pace, pauses, the button, pins,
// resets), watches for fail texts, within a time limit in emulated seconds,
// and ends with an exit status CI can trust. With an application given, the
// steps start when the bootloader hands over to it (--expect-from). Also the
// output copy (--output), the semihosting writes, which go where the line's
// output goes, and the one-line reports of an application that restarts the
// bootloader.
#pragma once

#include "board.hpp"
#include "expect.hpp"
#include "semihosting.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrel::cli {

struct Settings;

class Runner {
public:
    // Throws std::runtime_error when --output cannot be written.
    Runner(const Settings &s, board::Board &board, std::function<void(const std::string &)> say);
    ~Runner();
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    // Whether the run has a result (any step, --fail or --timeout): then it
    // ends with the runner's exit statuses.
    bool active() const { return active_; }
    // The line's backend when no --serial is given: output to stdout, no input,
    // so that nothing from outside changes the run.
    static std::unique_ptr<board::SerialBackend> output_only();
    // Bounds the run: the time limit, and the wall-clock backstop (none with
    // gdb: a person may take their time).
    void limit(board::Limits &limits) const;
    // Between slices: does the steps that are due; true once the outcome is
    // known or the firmware has stopped for good.
    bool decided();
    // The exit status for how the run ended, after the last words on stderr.
    int finish(const board::RunResult &r);

private:
    void seen(std::string_view bytes, bool from_line);
    void handed_over();
    void at_reset_vector();
    void do_steps();
    void report_restart(const std::string &what);
    std::string emulated(std::uint64_t instructions) const;
    std::string halted_message() const;

    const Settings &s_;
    board::Board &board_;
    std::function<void(const std::string &)> say_;
    bool active_;
    runner::Matcher matcher_;
    std::unique_ptr<board::Semihosting> semihosting_;
    std::FILE *output_ = nullptr;
    std::chrono::steady_clock::time_point started_;
    std::optional<std::uint32_t> halted_at_; // a branch to itself with interrupts masked
    std::optional<std::uint32_t> waits_at_;  // in a WFI that nothing can end
    char last_byte_ = '\n';                  // of the output seen

    bool from_handoff_;          // the steps start at the application's first instruction
    bool watching_;              // the output counts for the steps now
    unsigned skip_ = 0;          // bytes on the line at the hand-off: the bootloader's
    bool app_started_ = false;   // the bootloader has handed over since the run began
    bool own_reset_ = false;     // the reset a --reset step asked for
    unsigned restarts_ = 0;      // by the application (a jump to 0 or a reset it caused)
    std::optional<std::uint64_t> delay_end_; // the open --delay ends at this instruction count
    std::optional<std::uint64_t> fail_end_;  // a fail text was seen: its line ends by then at the latest
};

} // namespace kestrel::cli
