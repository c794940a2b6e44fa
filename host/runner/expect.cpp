// The expectation matcher and the command-line options that fill it.
#include "expect.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <regex>

namespace kestrel::runner {

const char *const EXIT_STATUS_HELP = R"(  0  every expectation met
  1  a fail text seen
  2  usage error
  3  the time limit came first (the open expectation is named)
  4  the board stopped (its message is shown))";

struct Matcher::Compiled {
    std::vector<std::regex> patterns;
};

namespace {

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Keeps the last `keep` bytes of `s`.
void trim(std::string &s, std::size_t keep)
{
    if (s.size() > keep)
        s.erase(0, s.size() - keep);
}

std::string quoted(const Expectation &e)
{
    return e.regex ? "/" + e.text + "/" : "\"" + e.text + "\"";
}

} // namespace

Matcher::Matcher(const Expectations &e)
    : expect_(e.expect), fail_(e.fail), compiled_(std::make_unique<Compiled>())
{
    for (const Expectation &x : expect_)
        compiled_->patterns.emplace_back(x.regex ? std::regex(x.text) : std::regex());
    for (const std::string &f : fail_)
        longest_fail_ = std::max(longest_fail_, f.size());
}

Matcher::~Matcher() = default;

State Matcher::feed(std::string_view bytes)
{
    for (char c : bytes) {
        if (state_ != State::Pending)
            break;
        step(c);
    }
    return state_;
}

void Matcher::step(char c)
{
    recent_ += c;
    for (std::size_t i = 0; i < fail_.size(); ++i)
        if (ends_with(recent_, fail_[i])) {
            fail_seen_ = i;
            state_ = State::Failed;
            return;
        }
    trim(recent_, longest_fail_);

    if (next_ >= expect_.size())
        return; // nothing expected: only a fail text or the time limit ends the run
    const Expectation &e = expect_[next_];
    if (e.regex) {
        // A pattern is searched in each line (without its line end) once it
        // is complete, so that a number or a word is matched whole.
        if (c != '\n') {
            line_ += c;
            return;
        }
        if (!line_.empty() && line_.back() == '\r')
            line_.pop_back();
        const bool hit = std::regex_search(line_, compiled_->patterns[next_]);
        line_.clear();
        if (!hit)
            return;
    } else {
        window_ += c;
        if (!ends_with(window_, e.text)) {
            trim(window_, e.text.size());
            return;
        }
    }
    // The next expectation is looked for in the output after this match.
    window_.clear();
    line_.clear();
    if (++next_ == expect_.size())
        state_ = State::Met;
}

std::string Matcher::open() const
{
    if (expect_.empty())
        return "no --expect given";
    if (next_ >= expect_.size())
        return "every expectation met";
    return "expectation " + std::to_string(next_ + 1) + " of " + std::to_string(expect_.size()) +
           " not met: " + quoted(expect_[next_]);
}

std::string Matcher::failed() const
{
    if (state_ != State::Failed)
        return "";
    return "fail text \"" + fail_[fail_seen_] + "\" seen";
}

void add_options(CLI::App &app, Expectations &into, const std::string &timeout_help, const std::string &group)
{
    // CLI11 hides the options of an empty group: without one they join the app's own.
    const std::string in_group = group.empty() ? app.option_defaults()->get_group() : group;
    // CLI11 puts the option's name in front of a validator's message.
    const CLI::Validator not_empty(
        [](std::string &text) { return text.empty() ? std::string("takes a text that is not empty") : std::string(); },
        "");
    const CLI::Validator valid_regex(
        [](std::string &text) {
            if (text.empty())
                return std::string("takes a pattern that is not empty");
            try {
                std::regex check(text);
            } catch (const std::regex_error &e) {
                return "invalid pattern '" + text + "': " + e.what();
            }
            return std::string();
        },
        "");
    // trigger_on_parse: each occurrence is taken as it is read, so --expect
    // and --expect-regex keep the order of the command line.
    app.add_option_function<std::string>(
           "--expect", [&into](const std::string &t) { into.expect.push_back({false, t}); },
           "wait for TEXT in the output; repeatable: each is looked for after the previous one")
        ->type_name("TEXT")
        ->check(not_empty)
        ->trigger_on_parse()
        ->group(in_group);
    app.add_option_function<std::string>(
           "--expect-regex", [&into](const std::string &t) { into.expect.push_back({true, t}); },
           "wait for a line of the output that contains a match of RE (ECMAScript syntax); in order with --expect")
        ->type_name("RE")
        ->check(valid_regex)
        ->trigger_on_parse()
        ->group(in_group);
    app.add_option_function<std::string>(
           "--fail", [&into](const std::string &t) { into.fail.push_back(t); },
           "end the run as failed when TEXT appears in the output; repeatable")
        ->type_name("TEXT")
        ->check(not_empty)
        ->trigger_on_parse()
        ->group(in_group);
    const CLI::Validator seconds(
        [](std::string &text) {
            char *end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !(v > 0 && v <= 1e6))
                return "takes a number of seconds above 0 (up to 1e6), not '" + text + "'";
            return std::string();
        },
        "");
    app.add_option("--timeout", into.timeout, timeout_help)->type_name("SECONDS")->check(seconds)->group(in_group);
}

} // namespace kestrel::runner
