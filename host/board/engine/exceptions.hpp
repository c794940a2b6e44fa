// Exception entry: the engine does not vector exceptions, so they are
// entered here as the core does (mode, SPSR, LR, I/A/F bits, vector,
// SCTLR.V/TE/EE). The engine's interrupt hook notes an exception and stops
// the slice; after the slice it is entered, unless the exception hook serves
// it (a semihosting call) or the same fault is taken again and again.
#pragma once

#include "board_types.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace kestrel::board {

class Machine;

class Exceptions {
public:
    static constexpr std::uint64_t FAULT_LOOP = 1000; // the same fault in a row that stops the board

    explicit Exceptions(Machine &machine) : machine_(machine) {}

    // Sees each exception before it is entered (`number` as the engine gives
    // it, `pc` the engine's PC then); true when it served it, so that it is
    // not entered (e.g. a semihosting call). Empty: every one is entered.
    void set_hook(std::function<bool(std::uint32_t number, std::uint32_t pc)> hook) { hook_ = std::move(hook); }
    // The engine's interrupt hook: notes exception `number` and stops the engine.
    void on_interrupt(std::uint32_t number);
    // An exception noted in the last slice waits to be entered.
    bool pending() const { return pending_.has_value(); }
    // At a reset: nothing pending, no fault seen.
    void reset()
    {
        pending_.reset();
        last_fault_ = {};
    }
    // After a slice: enters the exception it ended in, or stops on an engine error.
    void take(int err);
    void enter(unsigned vector_offset, Mode mode, std::uint32_t return_address);

private:
    struct Exception {
        std::uint32_t number;
        std::uint32_t pc;
    };
    // Counts the fault; true when it stopped the board as a fault loop.
    bool fault_loop(const char *name, std::uint32_t at);

    Machine &machine_;
    std::optional<Exception> pending_;
    std::function<bool(std::uint32_t, std::uint32_t)> hook_;
    // The last fault entered, and how often in a row with the same registers.
    struct FaultSeen {
        const char *name = nullptr;
        std::array<std::uint32_t, 17> regs{}; // r0-r15, CPSR
        std::uint64_t count = 0;
    };
    FaultSeen last_fault_;
};

} // namespace kestrel::board
