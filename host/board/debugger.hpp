// What a debugger drives: breakpoints, single steps and range steps, built on
// run slices, without a code hook (with one installed the engine no longer
// stops cleanly in front of a block):
// - a breakpoint is an exit of the engine, so translated code ends in front
//   of it, and a block that starts at one is stopped by the block hook;
// - a step is a slice whose block holds the one instruction: an exit right
//   behind it ends a fall-through, the block hook stops in front of the next
//   block after a jump. (The engine's instruction count would install a code
//   hook whose traces stay in translated code and slow it down for good.)
// - a range step is a run whose block hook stops in front of the first block
//   outside the range, with an exit at the range's end.
#pragma once

#include "board_types.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace kestrel::board {

class Machine;

class Debugger {
public:
    explicit Debugger(Machine &machine) : machine_(machine) {}

    void add_breakpoint(std::uint32_t address);
    void remove_breakpoint(std::uint32_t address);
    const std::vector<std::uint32_t> &breakpoints() const { return breakpoints_; }
    bool at_breakpoint(std::uint32_t address) const;
    // Whether a breakpoint lies in [address, address + size).
    bool breakpoint_inside(std::uint32_t address, std::uint32_t size) const;
    // The exits of a slice: the breakpoints (but `skip`) and `until`.
    void set_exits(std::uint32_t until, std::uint32_t skip = 0xFFFFFFFFu);
    // Runs the one instruction at the PC.
    void step_slice();
    bool stepping() const { return stepping_; }
    // In front of a block while stepping: true when the stepped one has run
    // (stop here); else it is the stepped instruction's block (count it).
    bool step_block_done();
    // Runs exactly one instruction (StopReason::Stepped) unless the board
    // stops for another reason; one that raises an exception ends with the
    // exception entered, at its vector. Every run stops in front of the
    // instruction at a breakpoint address (StopReason::Breakpoint), except in
    // front of the one it starts from.
    RunResult step(const Limits &limits = {});
    // Runs one instruction, then on at full speed while the PC stays in
    // [start, end): StopReason::Stepped in front of the first instruction
    // outside, or any other stop of a run (a breakpoint in the range too).
    // Fast-forward skips only loops that lie wholly inside the range.
    RunResult step_range(std::uint32_t start, std::uint32_t end, const Limits &limits = {});
    // Counts how often the instruction at `address` is passed (counted per
    // translated block that holds it, so cheap). Persists across resets.
    // (No code hooks: with one installed anywhere, Unicorn 2.0.1 no longer
    // stops cleanly in front of a block.)
    void watch_pc(std::uint32_t address);
    std::uint64_t pc_hits(std::uint32_t address) const;
    // Calls `hit` each time a block that holds `address` starts (the
    // machine's last_block() is then still the block before it); nullptr
    // ends it. Persists across resets.
    void on_pc(std::uint32_t address, std::function<void()> hit);
    bool watching() const { return !watches_.empty(); }
    // Counts `passes` runs of the block [address, address + size) for the watches.
    void count_watches(std::uint32_t address, std::uint32_t size, std::uint64_t passes)
    {
        for (Watch &w : watches_)
            if (w.address >= address && w.address - address < size) {
                w.hits += passes;
                if (w.hit)
                    w.hit();
            }
    }
    // A new engine has no exits.
    void engine_opened() { exits_on_ = false; }

private:
    struct Watch {
        std::uint32_t address;
        std::uint64_t hits;
        std::function<void()> hit;
    };
    Machine &machine_;
    std::vector<std::uint32_t> breakpoints_;
    std::vector<Watch> watches_;
    bool exits_on_ = false;   // the engine stops at the exits list, not at `until`
    bool stepping_ = false;   // in step_slice()
    bool step_counted_ = false;
};

} // namespace kestrel::board
