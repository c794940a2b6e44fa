// What a run waits for and does: its steps in order (output expected, input
// sent, pauses, the button, pins, resets), texts that fail it, a time
// limit, and the exit statuses that say how it ended. Shared by
// kestrel-board and kestrel-load so that both read and report them alike.
#pragma once

#include "steps.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace kestrel::runner {

// Exit statuses of a run.
constexpr int EXIT_MET = 0;       // every expectation met (or the application's own exit code)
constexpr int EXIT_FAILED = 1;    // a fail text seen
constexpr int EXIT_USAGE = 2;     // bad options
constexpr int EXIT_TIMEOUT = 3;   // the time limit came first
constexpr int EXIT_STOPPED = 4;   // the board stopped (or stopped answering)

// The time limit of a run with a result that gives none.
constexpr double DEFAULT_TIMEOUT = 10;

struct Expectations {
    std::vector<Step> steps;       // in order: each starts when the one before it is done
    std::vector<std::string> fail; // any of them, anywhere, fails the run
    double timeout = 0;            // seconds; 0: none given

    // Whether anything was asked for: a run without any of it is a plain run.
    bool any() const { return !steps.empty() || !fail.empty() || timeout > 0; }
    bool expects() const;          // a step that waits for output
    // The time limit: the one given, else DEFAULT_TIMEOUT.
    double limit() const { return timeout > 0 ? timeout : DEFAULT_TIMEOUT; }
};

enum class State { Pending, Met, Failed };

// Follows the output byte by byte and the steps in order. An expectation is
// looked for in the output after the step before it is done; texts match
// across any split of the output into chunks; a fail text that completes at
// the same byte as the last expectation wins. A step that is no expectation
// is done by the caller (action(), then done()).
class Matcher {
public:
    explicit Matcher(const Expectations &e); // the patterns must be valid (add_options checks them)
    ~Matcher();
    Matcher(const Matcher &) = delete;
    Matcher &operator=(const Matcher &) = delete;

    State feed(std::string_view bytes); // the state after these bytes
    State state() const { return state_; }
    // The open step when it is one for the caller to do; nullptr while an
    // expectation is open or the run is decided.
    const Step *action() const;
    // The caller has done the open step.
    void done();

    // For the messages: which step is still open ("expectation 2 of 3 not
    // met: "World"", when every step is an expectation; else "step 2 of 3 not
    // done: --send "x""; "no --expect given" with none), and which fail text
    // was seen, with its line ("fail text "FAIL" seen: "FAIL: 3 != 4"").
    std::string open() const;
    std::string failed() const;
    // After a fail text: whether its line has ended (or grown too long to keep).
    bool fail_line_complete() const { return fail_line_done_; }

private:
    struct Compiled;
    void step(char c);
    void advance();

    std::vector<Step> steps_;
    std::vector<std::string> fail_;
    bool all_expectations_ = true;
    std::size_t expectations_ = 0;
    std::unique_ptr<Compiled> compiled_; // the patterns, one per step (unused for the others)
    std::size_t next_ = 0;               // index of the open step
    std::string window_;                 // recent bytes since the last step, for an open text
    std::string line_;                   // the line so far since the last step, for an open pattern
    std::string recent_;                 // recent bytes, for the fail texts
    std::string current_line_;           // the output's line so far, for a fail text's message
    std::string fail_line_;
    bool fail_line_done_ = false;
    std::size_t longest_fail_ = 0;
    std::size_t fail_seen_ = 0;
    State state_ = State::Pending;
};

// Adds to `app` the steps, taken in command-line order: --expect TEXT,
// --expect-regex RE, --send TEXT, --delay SECONDS, --press, --release,
// --expect-pin PORTPIN=0|1, --reset [CAUSE] and --scenario FILE (its steps
// in their place); and --fail TEXT (repeatable) and --timeout SECONDS;
// filling `into`. An empty text, an invalid pattern or escape, or a
// scenario line that cannot be read is a usage error (CLI::ValidationError).
// `timeout_help` says what a second is for this tool.
void add_options(CLI::App &app, Expectations &into, const std::string &timeout_help, const std::string &group = "");

// The texts of --help that list the exit statuses, one line each.
extern const char *const EXIT_STATUS_HELP;

} // namespace kestrel::runner
