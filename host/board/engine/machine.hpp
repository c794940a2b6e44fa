// The machine: the Cortex-R5F in Unicorn with its registers (Cpu), memory
// map (MemoryMap), exception entry (Exceptions), emulated time (Clock), the
// models' time and WFI (Idle), and the run loop in slices. Between slices it asks the line to
// service its backend and the pacer whether to wait; in front of every block
// it lets fast-forward and the debugger look. Stops are taken in front of a
// block, where the CPU state is whole.
#pragma once

#include "board_types.hpp"
#include "clock.hpp"
#include "cpu.hpp"
#include "cycle_counter.hpp"
#include "diagnostics.hpp"
#include "exceptions.hpp"
#include "machine_idle.hpp"
#include "memory_map.hpp"
#include "model_services.hpp"
#include "stops.hpp"
#include "peripheral.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct uc_struct;

namespace kestrel::board {

class BlockCounts;
class CoreInterrupts;
class Debugger;
class FastForward;
class Line;
class Pacer;

class Machine {
public:
    static constexpr std::uint64_t SLICE = 2'000'000; // instructions between services

    // What the current run waits for.
    struct Target {
        enum Kind { None, Output, Pc, Polls, Instructions, Step, Range } kind = None;
        std::string text;
        std::size_t from = 0;
        std::uint32_t pc = 0;        // Pc: the address; Range: the range's start
        std::uint32_t range_end = 0; // Range: its end (exclusive)
        std::uint64_t polls_end = 0;
        std::uint64_t instructions_end = 0;
        bool matched = false;
        // A range step leaves its range at `address`.
        bool outside(std::uint64_t address) const { return kind == Range && (address < pc || address >= range_end); }
    };
    // The parts the run loop calls.
    struct Parts {
        Line &line;
        Pacer &pacer;
        FastForward &fast_forward;
        Debugger &debugger;
        CoreInterrupts &interrupts;
    };

    explicit Machine(const BoardOptions &options);
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    void connect(Parts parts);
    // Claims the model's pages of the memory map; its reset and tick follow the machine's.
    void add_peripheral(Peripheral &p);
    // Called at every reset, before the models are reset (e.g. to set the reset flags).
    void on_reset(std::function<void(ResetCause)> hook) { on_reset_ = std::move(hook); }

    // ---- life cycle and running
    void reset(); // with the options' cause
    void reset(ResetCause cause);
    RunResult run_target(Target &target, const Limits &limits);
    RunResult run(Limits limits = {});
    RunResult run_for(std::uint64_t instructions, Limits limits = {});
    // Runs until the PC is at `address` (at least one instruction runs first).
    RunResult run_until_pc(std::uint32_t address, Limits limits = {});
    // Calls a firmware function with up to 4 register and further stack
    // arguments, in System mode with IRQ and FIQ masked, on the current System
    // stack (or the top of the System stack when SP is not in RAM); returns r0.
    // The CPU state is restored afterwards, memory changes stay.
    CallResult call(std::uint32_t address, const std::vector<std::uint32_t> &args = {}, Limits limits = {});
    // Asked between slices while running: true ends the run with
    // StopReason::Interrupted. Empty: never.
    void set_interrupt_poll(std::function<bool()> poll) { interrupt_poll_ = std::move(poll); }
    // The current run's target (nullptr between runs).
    Target *target() { return target_; }
    // What ends the current run (a stop asked from outside, a reset, a
    // stop for a reason, in front of the next block).
    Stops &stops() { return stops_; }
    // run_until_pc started at the awaited address: it leaves it first.
    bool leaving_target() const { return leave_target_first_; }

    // ---- engine
    uc_struct *engine() const { return uc_; }
    Cpu &cpu() { return cpu_; }
    Clock &clock() { return clock_; }
    // The models' ticks and next event, and the core's wait in WFI.
    Idle &idle() { return idle_; }
    const CycleCounter &cycle_counter() const { return cycles_; }
    MemoryMap &memory() { return memory_; }
    Exceptions &exceptions() { return exceptions_; }
    Diagnostics &diagnostics() { return diagnostics_; }
    // What the register models see of the machine.
    BoardServices &services() { return services_; }
    const BoardOptions &options() const { return options_; }
    // Drops the code translated from the word at `address`: translated anew, a
    // block ends in front of an exit there.
    void drop_code(std::uint32_t address);

    // ---- observation
    // Counts `passes` runs of the block [address, address + size) for the
    // debugger's watches and the block counts.
    void count_passes(std::uint32_t address, std::uint32_t size, std::uint64_t passes);
    // Counts every block that runs into `counts` from now on (nullptr: none,
    // the default: then nothing is counted).
    void count_blocks(BlockCounts *counts) { block_counts_ = counts; }

    // Flash changed in [offset, offset + length) behind the CPU's back (a
    // flash command, an image programmed): the memory map drops the code
    // translated from there, the cycle counter what it found there.
    void flash_written(std::uint32_t offset, std::uint32_t length)
    {
        memory_.flash_written(offset, length);
        cycles_.forget(offset, length);
    }

    // The engine's block hook (public so that the C hook can reach it).
    void on_block(std::uint64_t address, std::uint32_t size);

private:
    void open_engine();
    void close_engine();
    void install_hooks();
    void run_slice(Target &target, std::uint64_t end, bool from_target, std::uint64_t &stuck);
    // Code runs from the page of `address` for the first time: the cycle
    // counter's instructions there become exits (the slice ends to retranslate).
    void look_at_code(std::uint64_t address, std::uint32_t size);
    // The PC is at one of them: the machine carries it out (or the engine, when it is none in this state).
    void run_cycle_counter(Target &target);

    const BoardOptions &options_;
    std::optional<Parts> parts_;
    std::function<void(ResetCause)> on_reset_;

    uc_struct *uc_ = nullptr;
    Cpu cpu_{uc_};
    CycleCounter cycles_{MemoryMap::FLASH_SIZE, MemoryMap::RAM_BASE, MemoryMap::RAM_SIZE};
    std::vector<std::uint32_t> code_to_drop_; // translated before its exit was known
    MemoryMap memory_;
    Exceptions exceptions_{*this};
    Diagnostics diagnostics_{*this, options_};
    ModelServices services_{*this};
    Clock clock_;
    Idle idle_{options_, uc_, clock_, cpu_, exceptions_};
    bool leave_target_first_ = false; // run_until_pc from the address itself
    bool left_target_ = false;

    // What stops the current run.
    Target *target_ = nullptr;
    Stops stops_;
    std::function<bool()> interrupt_poll_;
    bool step_first_ = false; // the run starts at a breakpoint: step over it first
    BlockCounts *block_counts_ = nullptr;
};

} // namespace kestrel::board
