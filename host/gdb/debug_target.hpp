// What the gdb server asks of the machine it debugs: registers, memory,
// breakpoints, running and single steps. The server speaks the protocol; an
// implementation of this interface (the board's, board_target.hpp) knows
// nothing of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrel::gdb {

// Register numbers, in the order of the target description the server gives
// gdb: the core registers of the current mode, CPSR, then the VFP registers.
enum Reg : unsigned {
    REG_R0 = 0,
    REG_SP = 13,
    REG_LR = 14,
    REG_PC = 15,
    REG_CPSR = 16,
    REG_D0 = 17, // d0..d15, 64 bits each
    REG_FPSCR = 33,
    REG_COUNT = 34,
};
// Size of a register in bytes.
constexpr unsigned register_size(unsigned n) { return n >= REG_D0 && n < REG_FPSCR ? 8u : 4u; }

// Why the target stopped.
enum class Stop {
    Breakpoint, // in front of an instruction at a breakpoint
    Stepped,    // one instruction ran
    Interrupted, // the poll function asked for it
    Quit,       // the target is told to end (e.g. a signal to the program)
    // The target cannot go on; the message says why.
    BadAccess,  // an access to an address nothing claims
    RuleBroken, // a rule of the device was broken (e.g. a CPU write to flash)
    PowerCut,
    OutOfBudget, // the instruction budget ran out
    Fault,      // the emulator failed
};
// True for the stops after which the target cannot run any more.
constexpr bool is_final(Stop s) { return s >= Stop::BadAccess; }

struct StopInfo {
    Stop stop;
    std::string message; // for the final stops
};

class DebugTarget {
public:
    virtual ~DebugTarget() = default;

    virtual std::uint64_t read_register(unsigned n) = 0;
    // Writing CPSR may switch the mode and with it SP and LR.
    virtual void write_register(unsigned n, std::uint64_t value) = 0;

    // False when a byte of the range cannot be read (outside the memories).
    virtual bool read_memory(std::uint32_t address, std::size_t length, std::vector<std::uint8_t> &out) = 0;
    // False when a byte of the range cannot be written; flash is never
    // written this way (only the flash controller changes it).
    virtual bool write_memory(std::uint32_t address, const std::vector<std::uint8_t> &bytes) = 0;

    // A run stops in front of the instruction at a breakpoint address; the
    // first instruction of a run is executed even when it is at one.
    virtual void add_breakpoint(std::uint32_t address) = 0;
    virtual void remove_breakpoint(std::uint32_t address) = 0;

    // Runs until a breakpoint, a final stop, or `interrupt` returning true
    // (polled often while running, a few times a second at least).
    virtual StopInfo resume(const std::function<bool()> &interrupt) = 0;
    // Runs exactly one instruction (one that raises an exception ends at
    // the exception's vector).
    virtual StopInfo step() = 0;
    // Runs one instruction, then on while the PC stays in [start, end), as
    // fast as a run; ends as a step (Stepped) in front of the first
    // instruction outside the range, or for the reasons a run ends.
    virtual StopInfo step_range(std::uint32_t start, std::uint32_t end, const std::function<bool()> &interrupt) = 0;
};

} // namespace kestrel::gdb
