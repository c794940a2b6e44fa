// Names of reset causes and stop reasons, and how run results print.
#include "board_types.hpp"

#include "HL_reg_map.h"

#include <ostream>

namespace kestrel::board {

namespace {
// Ties each reset cause to its name and its reset flags in one table, so that parsing, printing
// and flag lookup cannot disagree. The three lookups scan it linearly and differ only in the
// column they match and the one they return. Stop reasons go through a switch instead, and the
// stream operators build on that text.
struct CauseName {
    ResetCause cause;
    const char *name;
    std::uint32_t flags;
};
// A new ResetCause needs a row here; without one it prints as "?", cannot be parsed and yields
// NO_RESET.
constexpr CauseName CAUSES[] = {
    {ResetCause::PowerOn, "poweron", POWERON_RESET},     {ResetCause::Debug, "debug", DEBUG_RESET},
    {ResetCause::External, "external", EXT_RESET},       {ResetCause::Cpu, "cpu", CPU0_RESET},
    {ResetCause::Software, "software", SW_RESET},        {ResetCause::Watchdog, "watchdog", WATCHDOG_RESET},
    {ResetCause::Watchdog2, "watchdog2", WATCHDOG2_RESET}, {ResetCause::Osc, "osc", OSC_FAILURE_RESET},
    {ResetCause::None, "none", NO_RESET},
};

} // namespace

std::optional<ResetCause> parse_reset_cause(std::string_view name)
{
    // The whole name must match, case included: "watchdog" does not stop at "watchdog2", and
    // "PowerOn" gives nullopt.
    for (const CauseName &c : CAUSES)
        if (name == c.name)
            return c.cause;
    return std::nullopt;
}

const char *to_string(ResetCause cause)
{
    for (const CauseName &c : CAUSES)
        if (c.cause == cause)
            return c.name;
    return "?";
}

std::uint32_t reset_flags(ResetCause cause)
{
    for (const CauseName &c : CAUSES)
        if (c.cause == cause)
            return c.flags;
    return NO_RESET;
}

const char *to_string(StopReason reason)
{
    // There is no default label, so a compiler can warn when a new StopReason has no text; a value
    // outside the enum falls through to "?".
    switch (reason) {
    case StopReason::OutputMatched: return "output matched";
    case StopReason::PcReached: return "pc reached";
    case StopReason::PollsReached: return "polls reached";
    case StopReason::Done: return "done";
    case StopReason::Budget: return "instruction budget exhausted";
    case StopReason::WallClock: return "wall-clock backstop reached";
    case StopReason::Unclaimed: return "unclaimed access";
    case StopReason::Violation: return "violation";
    case StopReason::PowerCut: return "power cut";
    case StopReason::Fault: return "emulator fault";
    case StopReason::FaultLoop: return "fault loop";
    case StopReason::Stopped: return "stopped";
    case StopReason::Breakpoint: return "breakpoint";
    case StopReason::Stepped: return "stepped";
    case StopReason::Interrupted: return "interrupted";
    case StopReason::Exited: return "exited";
    case StopReason::Observed: return "stopped by an output observer";
    }
    return "?";
}

std::ostream &operator<<(std::ostream &os, StopReason reason) { return os << to_string(reason); }

std::ostream &operator<<(std::ostream &os, const RunResult &r)
{
    os << to_string(r.reason) << " after " << r.instructions << " instructions";
    // The message is optional: Done after 1000 instructions with none prints "done after 1000
    // instructions", while a fault adds a colon and its text.
    if (!r.message.empty())
        os << ": " << r.message;
    return os;
}

} // namespace kestrel::board
