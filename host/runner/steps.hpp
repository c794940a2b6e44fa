// The steps of a run with a result, in the order they are given: output
// awaited, input sent, pauses, the button, a pin's level, a reset. From the
// command line (--send, --delay, ...) or a scenario file, one step a line.
// Shared by kestrel-board and kestrel-load.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace kestrel::runner {

struct Step {
    enum class Kind { Expect, ExpectRegex, Send, Delay, Press, Release, ExpectPin, Reset };
    Kind kind = Kind::Expect;
    std::string text;     // Expect: the text; ExpectRegex: the pattern; Send: the bytes; Reset: the cause ("" default)
    double seconds = 0;   // Delay
    char port = 'A';      // ExpectPin: port A or B, pin 0..7, the level awaited
    unsigned pin = 0;
    bool level = false;
    std::string as_given; // for messages: the option or the scenario line ("--send \"help\\r\"", "line 3: delay: 10ms")

    static Step of(Kind kind, std::string text = {})
    {
        Step s;
        s.kind = kind;
        s.text = std::move(text);
        return s;
    }
    bool is_expectation() const { return kind == Kind::Expect || kind == Kind::ExpectRegex; }
};

// A value that is not what a step takes; the message names what it takes.
struct StepError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// C escapes: \r \n \t \0 \\ \" \' and \xNN (one or two hex digits).
std::string decode_escapes(const std::string &text);
// The bytes as a C string literal would show them (for messages).
std::string shown(const std::string &bytes);
// Seconds: a number, or one followed by us, ms or s ("0.5", "20ms"), above 0 and up to 1e6 s.
double parse_duration(const std::string &text);
// "B6=1": the port (A or B), the pin (0..7) and the level (0 or 1).
Step parse_pin_level(const std::string &text);

// Reads a scenario file: one step a line, '#' starts a comment, blank lines
// are skipped; a line may begin with "- " (a list, as a YAML file has it).
//   wait-serial: TEXT        --expect TEXT (escapes decoded; "..." keeps spaces)
//   wait-serial-regex: RE    --expect-regex RE
//   write-serial: TEXT       --send TEXT
//   delay: DURATION          --delay
//   set-control: button pressed|released (or 1|0)
//   expect-pin: B6=1         --expect-pin
//   reset[: CAUSE]           --reset
//   fail: TEXT               --fail
// Throws StepError "FILE line N: ..." for a line it cannot read.
struct Scenario {
    std::vector<Step> steps;
    std::vector<std::string> fail;
};
Scenario read_scenario(const std::string &path);

// The scenario format as --help shows it.
extern const char *const SCENARIO_HELP;

} // namespace kestrel::runner
