// The models' time and the core's idle side: the models tick with the
// clock and their next event ends a slice; a WFI lets emulated time pass at
// once to the next event (or, with fast-forward off, cycle by cycle).
#pragma once

#include "board_types.hpp"

#include <cstdint>
#include <vector>

struct uc_struct;

namespace kestrel::board {

class Clock;
class CoreInterrupts;
class Cpu;
class Exceptions;
class Line;
class Pacer;
class Peripheral;

class Idle {
public:
    Idle(const BoardOptions &options, uc_struct *const &engine, Clock &clock, Cpu &cpu, Exceptions &exceptions)
        : options_(options), uc_(engine), clock_(clock), cpu_(cpu), exceptions_(exceptions)
    {
    }

    // The model's reset and tick follow the machine's from now on.
    void add(Peripheral &p) { peripherals_.push_back(&p); }
    // Resets every model; the core does not wait.
    void reset();
    // Every model sees the clock's time.
    void tick_all();
    // The earliest next event of any model (UINT64_MAX: none is due).
    std::uint64_t next_event() const;

    // The core waits in WFI for an interrupt request.
    bool waiting_for_interrupt() const { return wfi_; }
    void set_waiting(bool wfi) { wfi_ = wfi; }
    // After a slice the engine ended with `err`: whether it ended in a WFI.
    bool ended_in_wfi(int err) const;
    // In WFI: true when a request on `lines` wakes the core; else lets
    // emulated time pass towards the next event (at most to `end`, paced by
    // `pacer`, in steps while a host is on `line`) and returns false.
    bool idle_in_wfi(std::uint64_t end, const CoreInterrupts &lines, Line &line, Pacer &pacer);

private:
    const BoardOptions &options_;
    uc_struct *const &uc_;
    Clock &clock_;
    Cpu &cpu_;
    Exceptions &exceptions_;
    std::vector<Peripheral *> peripherals_;
    bool wfi_ = false;
};

} // namespace kestrel::board
