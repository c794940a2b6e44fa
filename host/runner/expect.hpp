// What a run waits for in a board's output: texts and patterns expected in
// order, texts that fail it, a time limit, and the exit statuses that say how
// it ended. Shared by kestrel-board and kestrel-load so that both read and
// report them alike.
#pragma once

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

struct Expectation {
    bool regex = false;   // a pattern searched in each line as it completes
    std::string text;     // the text (found anywhere) or the pattern
};

struct Expectations {
    std::vector<Expectation> expect; // in order: each is looked for after the previous one's match
    std::vector<std::string> fail;   // any of them, anywhere, fails the run
    double timeout = 0;              // seconds; 0: no limit

    // Whether anything was asked for: a run without expectations is a plain run.
    bool any() const { return !expect.empty() || !fail.empty() || timeout > 0; }
};

enum class State { Pending, Met, Failed };

// Follows the output byte by byte. Texts match across any split of the
// output into chunks; a fail text that completes at the same byte as the
// last expectation wins.
class Matcher {
public:
    explicit Matcher(const Expectations &e); // the patterns must be valid (add_options checks them)
    ~Matcher();
    Matcher(const Matcher &) = delete;
    Matcher &operator=(const Matcher &) = delete;

    State feed(std::string_view bytes); // the state after these bytes; no-op once decided
    State state() const { return state_; }

    // For the messages: which expectation is still open ("expectation 2 of 3
    // not met: "World"", or "no --expect given" with none), and which fail
    // text was seen.
    std::string open() const;
    std::string failed() const;

private:
    struct Compiled;
    void step(char c);

    std::vector<Expectation> expect_;
    std::vector<std::string> fail_;
    std::unique_ptr<Compiled> compiled_; // the patterns, one per expectation (unused for texts)
    std::size_t next_ = 0;               // index of the open expectation
    std::string window_;                 // recent bytes since the last match, for an open text
    std::string line_;                   // the line so far since the last match, for an open pattern
    std::string recent_;                 // recent bytes, for the fail texts
    std::size_t longest_fail_ = 0;
    std::size_t fail_seen_ = 0;
    State state_ = State::Pending;
};

// Adds --expect TEXT (repeatable), --expect-regex RE (repeatable; taken in
// order with --expect), --fail TEXT (repeatable) and --timeout SECONDS to
// `app`, filling `into`. An empty text or an invalid pattern is a usage error
// (CLI::ValidationError). `timeout_help` says what a second is for this tool.
void add_options(CLI::App &app, Expectations &into, const std::string &timeout_help, const std::string &group = "");

// The texts of --help that list the exit statuses, one line each.
extern const char *const EXIT_STATUS_HELP;

} // namespace kestrel::runner
