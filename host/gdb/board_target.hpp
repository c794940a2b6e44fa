// The virtual board as a debug target: its registers, RAM and flash (read
// only), breakpoints and runs, under one instruction budget for the session.
#pragma once

#include "board.hpp"
#include "debug_target.hpp"

namespace kestrel::gdb {

class BoardTarget : public DebugTarget {
public:
    // `limits` bounds all runs and steps together.
    BoardTarget(board::Board &board, board::Limits limits);

    std::uint64_t read_register(unsigned n) override;
    void write_register(unsigned n, std::uint64_t value) override;
    bool read_memory(std::uint32_t address, std::size_t length, std::vector<std::uint8_t> &out) override;
    bool write_memory(std::uint32_t address, const std::vector<std::uint8_t> &bytes) override;
    void add_breakpoint(std::uint32_t address) override { board_.debugger().add_breakpoint(address); }
    void remove_breakpoint(std::uint32_t address) override { board_.debugger().remove_breakpoint(address); }
    StopInfo resume(const std::function<bool()> &interrupt) override;
    StopInfo step() override;
    StopInfo step_range(std::uint32_t start, std::uint32_t end, const std::function<bool()> &interrupt) override;

    // The board's result of the last run or step.
    const board::RunResult &last() const { return last_; }
    // Instructions run by all runs and steps.
    std::uint64_t used() const { return used_; }
    // Asked between slices of every run, as the board's interrupt poll: true
    // when the session's outcome is known (a runner's), which ends the target
    // (gdb is told it exited). Empty: never.
    void set_outcome(std::function<bool()> decided) { outcome_ = std::move(decided); }

private:
    // A run (or range step) that `interrupt` may end.
    StopInfo run_with(const std::function<bool()> &interrupt, const std::function<board::RunResult()> &run);
    StopInfo finish(const board::RunResult &r);
    board::Limits left() const;

    board::Board &board_;
    board::Limits limits_;
    std::uint64_t used_ = 0;
    board::RunResult last_{board::StopReason::Stopped, 0, {}};
    std::function<bool()> outcome_;
    bool decided_ = false;
};

} // namespace kestrel::gdb
