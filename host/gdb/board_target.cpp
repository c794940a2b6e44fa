// The virtual board as a debug target.
#include "board_target.hpp"

#include <stdexcept>

namespace kestrel::gdb {

using board::Board;
using board::RunResult;
using board::StopReason;

BoardTarget::BoardTarget(Board &board, board::Limits limits) : board_(board), limits_(limits) {}

std::uint64_t BoardTarget::read_register(unsigned n)
{
    // The core registers are 0 to 15, so one comparison covers them.
    if (n <= REG_PC)
        return board_.cpu().reg(n);
    if (n == REG_CPSR)
        return board_.cpu().cpsr();
    // Numbers 17 to 32 map to d0 to d15: 20 reads d3.
    if (n >= REG_D0 && n < REG_FPSCR)
        return board_.cpu().vfp_d(n - REG_D0);
    if (n == REG_FPSCR)
        return board_.cpu().fpscr();
    throw std::out_of_range("register number");
}

void BoardTarget::write_register(unsigned n, std::uint64_t value)
{
    // Only the D registers take all 64 bits; the others get the low 32.
    const auto v32 = static_cast<std::uint32_t>(value);
    if (n <= REG_PC)
        board_.cpu().set_reg(n, v32);
    else if (n == REG_CPSR)
        board_.cpu().set_cpsr(v32);
    else if (n >= REG_D0 && n < REG_FPSCR)
        board_.cpu().set_vfp_d(n - REG_D0, value);
    else if (n == REG_FPSCR)
        board_.cpu().set_fpscr(v32);
    else
        throw std::out_of_range("register number");
}

bool BoardTarget::read_memory(std::uint32_t address, std::size_t length, std::vector<std::uint8_t> &out)
{
    // Flash and RAM only: peripheral registers change state when read.
    if (!board::MemoryMap::in_flash(address, length) && !board::MemoryMap::in_ram(address, length))
        return false;
    out = board_.memory().read_memory(address, length);
    return true;
}

bool BoardTarget::write_memory(std::uint32_t address, const std::vector<std::uint8_t> &bytes)
{
    // Checked for the whole range first, so a refused write changes nothing.
    if (!board::MemoryMap::in_ram(address, bytes.size()))
        return false;
    board_.memory().write_memory(address, bytes);
    return true;
}

// The session's limits with the instructions already used taken off. Stops at 0, as the unsigned
// subtraction would wrap if a run went past the budget: 1000 allowed and 1003 used gives 0. The
// other limits go to each run unchanged.
board::Limits BoardTarget::left() const
{
    board::Limits l = limits_;
    l.instructions = used_ < limits_.instructions ? limits_.instructions - used_ : 0;
    return l;
}

StopInfo BoardTarget::resume(const std::function<bool()> &interrupt)
{
    return run_with(interrupt, [&] { return board_.machine().run(left()); });
}

StopInfo BoardTarget::step_range(std::uint32_t start, std::uint32_t end, const std::function<bool()> &interrupt)
{
    return run_with(interrupt, [&] { return board_.debugger().step_range(start, end, left()); });
}

// Shared by resume and step_range: installs the poll, runs, removes the poll and lets finish()
// translate the result. `run` calls left() only when it starts, so it sees the budget as the
// previous run left it.
StopInfo BoardTarget::run_with(const std::function<bool()> &interrupt, const std::function<RunResult()> &run)
{
    board_.machine().set_interrupt_poll([&] {
        if (outcome_ && outcome_()) {
            // Stays set, so finish() reports this stop and later ones as Quit, whatever reason the
            // board gives.
            decided_ = true;
            return true;
        }
        return interrupt();
    });
    board_.pacer().restart(); // the time the debugger held the board is not the firmware's
    RunResult r{StopReason::Fault, 0, {}};
    try {
        r = run();
    } catch (const std::exception &e) {
        // The exception becomes a fault with its text as the message; with 0 instructions it adds
        // nothing to used_.
        r = RunResult{StopReason::Fault, 0, e.what()};
    }
    // The poll refers to this call's parameters, so it must be gone before they are. Catching the
    // exception above lets control reach this line.
    board_.machine().set_interrupt_poll(nullptr);
    return finish(r);
}

// Runs without a poll, so neither an interrupt nor outcome_ is asked during a single step; the
// budget applies as in a run.
StopInfo BoardTarget::step()
{
    RunResult r{StopReason::Fault, 0, {}};
    board_.pacer().restart();
    try {
        r = board_.debugger().step(left());
    } catch (const std::exception &e) {
        r = RunResult{StopReason::Fault, 0, e.what()};
    }
    return finish(r);
}

StopInfo BoardTarget::finish(const RunResult &r)
{
    // Recorded before any return, so last() and used() are up to date even when the stop is
    // reported as Quit.
    last_ = r;
    used_ += r.instructions;
    if (decided_)
        return {Stop::Quit, {}};
    if ((r.reason == StopReason::Unclaimed || r.reason == StopReason::Violation) && board_.diagnostics().access_pc()) {
        // The board cannot go on: show the debugger the instruction that
        // made the access, not the start of its block.
        board_.cpu().set_reg(REG_PC, *board_.diagnostics().access_pc());
    }
    switch (r.reason) {
    case StopReason::Breakpoint: return {Stop::Breakpoint, {}};
    case StopReason::Stepped: return {Stop::Stepped, {}};
    case StopReason::Interrupted: return {Stop::Interrupted, {}};
    case StopReason::Stopped: return {Stop::Quit, {}};
    case StopReason::Unclaimed: return {Stop::BadAccess, r.message};
    case StopReason::Violation: return {Stop::RuleBroken, r.message};
    case StopReason::PowerCut: return {Stop::PowerCut, r.message};
    // Both limits end as OutOfBudget; the message tells which one it was.
    case StopReason::Budget:
    case StopReason::WallClock: return {Stop::OutOfBudget, to_string(r.reason)};
    // Without a message the reason's name stands in, so the client is still told something.
    default: return {Stop::Fault, r.message.empty() ? to_string(r.reason) : r.message};
    }
}

} // namespace kestrel::gdb
