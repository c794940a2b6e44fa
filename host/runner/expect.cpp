// The run's steps followed against the output, and the command-line options that fill them.
#include "expect.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <regex>

namespace kestrel::runner {

// Follows a board's output byte by byte against an ordered list of steps, and defines the options
// that build that list. The options append steps and fail texts to an Expectations while the
// command line is parsed, and a Matcher is then made from it. The caller passes output to feed(),
// carries out whatever action() returns and reports it with done(); both ways lead to advance(),
// which opens the next step. The state ends as Met after the last step or as Failed at a fail
// text, and open() and failed() word the result.
const char *const EXIT_STATUS_HELP = R"(  0  every expectation met
  1  a fail text seen
  2  usage error
  3  the time limit came first (the open step is named)
  4  the board stopped (its message is shown))";

// Holds one pattern per step, at the step's own index. The type is complete only in this file,
// which is why the destructor is defined here too.
struct Matcher::Compiled {
    std::vector<std::regex> patterns;
};

namespace {

// Bounds the line kept for the fail message, so a board that never sends a line end cannot make it
// grow without limit.
constexpr std::size_t LONGEST_QUOTED_LINE = 512;

bool ends_with(const std::string &s, const std::string &tail)
{
    // The size test comes first because the subtraction would wrap for a shorter s. An empty tail
    // matches anything, so an empty fail text would fail the run at its first byte.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Keeps the last `keep` bytes of `s`.
void trim(std::string &s, std::size_t keep)
{
    if (s.size() > keep)
        s.erase(0, s.size() - keep);
}

std::string quoted(const Step &e)
{
    return e.kind == Step::Kind::ExpectRegex ? "/" + e.text + "/" : "\"" + shown(e.text) + "\"";
}

std::string without_line_end(std::string line)
{
    // Removes a run of line ends in either order: "x\r\n" and "x\n\r" both become "x".
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    return line;
}

} // namespace

bool Expectations::expects() const
{
    // False for a list that only sends and waits, or has no steps at all.
    return std::any_of(steps.begin(), steps.end(), [](const Step &s) { return s.is_expectation(); });
}

Matcher::Matcher(const Expectations &e) : steps_(e.steps), fail_(e.fail), compiled_(std::make_unique<Compiled>())
{
    for (const Step &x : steps_) {
        // Steps that are no pattern get an empty regex as a placeholder, so that patterns[next_]
        // always belongs to steps_[next_].
        compiled_->patterns.emplace_back(x.kind == Step::Kind::ExpectRegex ? std::regex(x.text) : std::regex());
        // Stays true only while every step is an expectation; open() picks its wording by it.
        all_expectations_ = all_expectations_ && x.is_expectation();
        expectations_ += x.is_expectation() ? 1 : 0;
    }
    // The longest fail text sets how much recent output step() has to keep; without fail texts it
    // keeps none.
    for (const std::string &f : fail_)
        longest_fail_ = std::max(longest_fail_, f.size());
}

Matcher::~Matcher() = default;

State Matcher::feed(std::string_view bytes)
{
    // Taking single bytes makes the result independent of how the output was split into reads: a
    // text cut across two calls is still found.
    for (char c : bytes) {
        // The rest of the line may arrive in later calls, so feeding on after Failed completes the
        // quoted line. The state itself no longer changes.
        if (state_ == State::Failed && !fail_line_done_) {
            // The rest of the fail text's line, for the message.
            if (c == '\n' || fail_line_.size() >= LONGEST_QUOTED_LINE)
                fail_line_done_ = true;
            else
                fail_line_ += c;
            continue;
        }
        // Bytes after Met, or after the failed line is complete, are ignored.
        if (state_ != State::Pending)
            break;
        step(c);
    }
    return state_;
}

void Matcher::step(char c)
{
    // Fail texts are tested before the open step, so a byte that completes both a fail text and
    // the last expectation ends the run as Failed.
    recent_ += c;
    if (c == '\n')
        current_line_.clear();
    else if (current_line_.size() < LONGEST_QUOTED_LINE)
        current_line_ += c;
    // When two fail texts end at the same byte, the one given first is reported.
    for (std::size_t i = 0; i < fail_.size(); ++i)
        if (ends_with(recent_, fail_[i])) {
            fail_seen_ = i;
            fail_line_ = current_line_;
            fail_line_done_ = c == '\n';
            state_ = State::Failed;
            return;
        }
    // Trimmed after the test: with a longest text of 5 bytes recent_ holds at most 6 while it is
    // tested, then 5 again.
    trim(recent_, longest_fail_);

    // Output that arrives while an action is open is searched for fail texts only. It is not kept,
    // so a later expectation cannot match it.
    if (next_ >= steps_.size() || !steps_[next_].is_expectation())
        return; // nothing expected now: a step of the caller's, a fail text or the time limit ends it
    const Step &e = steps_[next_];
    if (e.kind == Step::Kind::ExpectRegex) {
        // A pattern is searched in each line (without its line end) once it
        // is complete, so that a number or a word is matched whole.
        if (c != '\n') {
            // If the step opened in the middle of a line, line_ holds only the rest of it: after
            // "--expect ok" on "ok v1.2", the pattern sees " v1.2". A last line without its '\n'
            // is never searched.
            line_ += c;
            return;
        }
        // Without its line end, "\r\n" or "\n\r" (the bootloader writes both).
        if (!line_.empty() && line_.back() == '\r')
            line_.pop_back();
        // In "a\n\rb\n\r" the '\r' after the first '\n' lands at the front of the next line;
        // removing it lets a pattern such as "^b" match.
        if (!line_.empty() && line_.front() == '\r')
            line_.erase(0, 1);
        const bool hit = std::regex_search(line_, compiled_->patterns[next_]);
        // Cleared on a miss as well, so that the next line starts empty.
        line_.clear();
        if (!hit)
            return;
    } else {
        // The window starts empty with each step, so a match cannot reuse earlier bytes: with the
        // steps "ab" and "ba", the output "aba" meets the first, and the second still waits
        // because its 'b' is spent.
        window_ += c;
        if (!ends_with(window_, e.text)) {
            trim(window_, e.text.size());
            return;
        }
    }
    advance();
}

// The next step looks at the output after this one.
void Matcher::advance()
{
    window_.clear();
    line_.clear();
    // This is the only place that sets Met, so a matcher without steps never gets there and the
    // run ends some other way. A final action counts as well: done() on it gives Met.
    if (++next_ == steps_.size())
        state_ = State::Met;
}

const Step *Matcher::action() const
{
    // Null while an expectation is open and once the run is Met or Failed; otherwise the same step
    // is returned until done() is called.
    if (state_ != State::Pending || next_ >= steps_.size() || steps_[next_].is_expectation())
        return nullptr;
    return &steps_[next_];
}

void Matcher::done()
{
    // Without an open action this does nothing, so a stray call cannot skip an expectation.
    if (action() != nullptr)
        advance();
}

std::string Matcher::open() const
{
    if (steps_.empty())
        return "no --expect given";
    // Has to precede the lines below, which index steps_ with next_.
    if (next_ >= steps_.size())
        return "every expectation met";
    // Steps are counted from 1: with next_ at 1 of three expectations the text begins "expectation
    // 2 of 3 not met". A list with any action in it is worded as steps and shows the option as
    // given.
    if (all_expectations_)
        return "expectation " + std::to_string(next_ + 1) + " of " + std::to_string(steps_.size()) +
               " not met: " + quoted(steps_[next_]);
    return "step " + std::to_string(next_ + 1) + " of " + std::to_string(steps_.size()) +
           " not done: " + steps_[next_].as_given;
}

std::string Matcher::failed() const
{
    // fail_seen_ and fail_line_ mean something only in this state. The quoted line is as much as
    // has been fed so far.
    if (state_ != State::Failed)
        return "";
    return "fail text \"" + fail_[fail_seen_] + "\" seen: \"" + shown(without_line_end(fail_line_)) + "\"";
}

namespace {

// An option's text as the step's message shows it (a line end as \n).
std::string given(const std::string &option, const std::string &value)
{
    return option + " \"" + shown(value) + "\"";
}

// Runs `parse`, turning a StepError into CLI11's usage error for `option`.
template <class F>
void checked(const std::string &option, F parse)
{
    try {
        parse();
    } catch (const StepError &e) {
        throw CLI::ValidationError(option, e.what());
    }
}

} // namespace

void add_options(CLI::App &app, Expectations &into, const std::string &timeout_help, const std::string &group)
{
    // CLI11 hides the options of an empty group: without one they join the app's own.
    const std::string in_group = group.empty() ? app.option_defaults()->get_group() : group;
    // CLI11 puts the option's name in front of a validator's message.
    const CLI::Validator not_empty(
        [](std::string &text) { return text.empty() ? std::string("takes a text that is not empty") : std::string(); },
        "");
    // For CLI11 an empty string accepts the value and any other is the error message.
    const CLI::Validator valid_regex(
        [](std::string &text) {
            if (text.empty())
                return std::string("takes a pattern that is not empty");
            try {
                // Compiled only to see whether it throws; a bad pattern thus becomes a usage error
                // here, before the Matcher compiles it again.
                std::regex check(text);
            } catch (const std::regex_error &e) {
                return "invalid pattern '" + text + "': " + e.what();
            }
            return std::string();
        },
        "");
    // The callbacks hold copies of this lambda, since they run during parsing, after add_options
    // has returned. The reference to into stays in them, so that object must outlive the parse.
    auto add_step = [&into](Step s, std::string as_given) {
        s.as_given = std::move(as_given);
        into.steps.push_back(std::move(s));
    };
    // trigger_on_parse: each occurrence is taken as it is read, so the steps
    // keep the order of the command line.
    app.add_option_function<std::string>(
           "--expect",
           [add_step](const std::string &t) { add_step(Step::of(Step::Kind::Expect, t), given("--expect", t)); },
           "wait for TEXT in the output; repeatable: each is looked for after the step before it")
        ->type_name("TEXT")
        ->check(not_empty)
        ->trigger_on_parse()
        ->group(in_group);
    app.add_option_function<std::string>(
           "--expect-regex",
           [add_step](const std::string &t) { add_step(Step::of(Step::Kind::ExpectRegex, t), "--expect-regex /" + t + "/"); },
           "wait for a line of the output that contains a match of RE (ECMAScript syntax); a step as --expect")
        ->type_name("RE")
        ->check(valid_regex)
        ->trigger_on_parse()
        ->group(in_group);
    app.add_option_function<std::string>(
           "--send",
           [add_step](const std::string &t) {
               Step s = Step::of(Step::Kind::Send);
               // Escapes are decoded during parsing, so a malformed one is a usage error and the
               // step already holds the bytes to send.
               checked("--send", [&] { s.text = decode_escapes(t); });
               add_step(s, "--send \"" + t + "\""); // as typed, escapes and all
           },
           "a step: send TEXT to the firmware at the line's pace (C escapes \\r \\n \\t \\xNN)")
        ->type_name("TEXT")
        ->check(not_empty)
        ->trigger_on_parse()
        ->group(in_group);
    app.add_option_function<std::string>(
           "--delay",
           [add_step](const std::string &t) {
               Step s = Step::of(Step::Kind::Delay);
               checked("--delay", [&] { s.seconds = parse_duration(t); });
               add_step(s, "--delay " + t);
           },
           "a step: let SECONDS pass (or 20ms, 500us)")
        ->type_name("SECONDS")
        ->trigger_on_parse()
        ->group(in_group);
    app.add_flag_callback(
           "--press", [add_step] { add_step(Step::of(Step::Kind::Press), "--press"); },
           "a step: press the user button (GIOA[7] low)")
        ->trigger_on_parse()
        ->group(in_group);
    app.add_flag_callback(
           "--release", [add_step] { add_step(Step::of(Step::Kind::Release), "--release"); },
           "a step: release the user button (GIOA[7] high)")
        ->trigger_on_parse()
        ->group(in_group);
    app.add_option_function<std::string>(
           "--expect-pin",
           [add_step](const std::string &t) {
               Step s;
               // The parser returns the complete step, kind included. If it throws, the line below
               // is not reached and no step is added.
               checked("--expect-pin", [&] { s = parse_pin_level(t); });
               add_step(s, "--expect-pin " + t);
           },
           "a step: wait for a GIO pin's level, e.g. B6=1 (an LED on)")
        ->type_name("PORTPIN=0|1")
        ->trigger_on_parse()
        ->group(in_group);
    app.add_option_function<std::string>(
           "--reset",
           [add_step](const std::string &t) {
               // The cause is optional, and an empty t stands for a plain --reset.
               add_step(Step::of(Step::Kind::Reset, t), t.empty() ? "--reset" : "--reset " + t);
           },
           "a step: reset the board (CAUSE as --reset-cause; default external)")
        ->type_name("[CAUSE]")
        ->expected(0, 1)
        ->trigger_on_parse()
        ->group(in_group);
    app.add_option_function<std::string>(
           "--scenario",
           [&into](const std::string &path) {
               Scenario sc;
               checked("--scenario", [&] { sc = read_scenario(path); });
               // The file's steps are inserted where the option stands: "--expect A --scenario f
               // --send x" with two steps in f gives A, both of f's, then x. The path in front of
               // as_given lets a message name the file.
               for (Step &s : sc.steps) {
                   s.as_given = path + " " + s.as_given;
                   into.steps.push_back(std::move(s));
               }
               // Fail texts have no place in the order: those from a file are watched for from the
               // first byte, like those of --fail.
               into.fail.insert(into.fail.end(), sc.fail.begin(), sc.fail.end());
           },
           "the steps of FILE, one a line, in their place among the others (format below)")
        ->type_name("FILE")
        ->trigger_on_parse()
        ->group(in_group);
    app.add_option_function<std::string>(
           "--fail", [&into](const std::string &t) { into.fail.push_back(t); },
           "end the run as failed when TEXT appears in the output (the status line quotes its line); repeatable")
        ->type_name("TEXT")
        ->check(not_empty)
        ->trigger_on_parse()
        ->group(in_group);
    const CLI::Validator seconds(
        [](std::string &text) {
            char *end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            // The test of *end refuses trailing text such as "5s". The range is written as a
            // negated condition so that "nan", which strtod accepts, is refused too.
            if (text.empty() || *end != '\0' || !(v > 0 && v <= 1e6))
                return "takes a number of seconds above 0 (up to 1e6), not '" + text + "'";
            return std::string();
        },
        "");
    app.add_option("--timeout", into.timeout, timeout_help)->type_name("SECONDS")->check(seconds)->group(in_group);
}

} // namespace kestrel::runner
