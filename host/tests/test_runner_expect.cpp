// The run's expectation matcher (texts and patterns in order, fail texts,
// any split of the output) and the options that fill it.
#include "expect.hpp"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kestrel::runner;

// Two groups of tests for the run's expectations. The first feeds a Matcher the output in chunks,
// as each table row dictates, and compares the final state and the one-line report with the row.
// The second sends command lines through add_options into an Expectations and checks the filled
// fields, the help text and the error messages. Expectations links the two, since the options fill
// the same structure that a Matcher is built from.
struct MatchCase {
    const char *label;
    std::vector<Expectation> expect;
    std::vector<std::string> fail;
    std::vector<std::string> chunks; // the output as it arrives
    State state;
    std::string report; // open() while pending or met, failed() when failed
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MatchCase; failures then show the label.
void PrintTo(const MatchCase &c, std::ostream *os) { *os << c.label; }

class Match : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Match, StateAndReport)
{
    const MatchCase &c = GetParam();
    Expectations e;
    e.expect = c.expect;
    e.fail = c.fail;
    Matcher m(e);
    // Every chunk is fed even when an earlier one settled the outcome. That is how {"ok", "bad"}
    // shows that a fail text arriving after Met changes nothing.
    for (const std::string &chunk : c.chunks)
        m.feed(chunk);
    EXPECT_EQ(m.state(), c.state);
    EXPECT_EQ(c.state == State::Failed ? m.failed() : m.open(), c.report);
}

// The first member is the regex flag: T builds a literal text, R a pattern.
const Expectation T(const char *t) { return {false, t}; }
const Expectation R(const char *r) { return {true, r}; }

// Each match consumes its text: in "AAA" the first "AA" takes two characters, the single "A" left
// cannot satisfy the second, and the state stays Pending. Patterns wait for a line end, so
// "count=1" and "2\r\n" are joined to count=12 before `$` is tried. In "xERR" the same last
// character completes the expectation and the fail text, and Failed wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, Match,
    ::testing::Values(
        MatchCase{"TextsSplitAcrossChunks", {T("Hello"), T("World")}, {}, {"He", "llo W", "or", "ld!"}, State::Met,
                  "every expectation met"},
        MatchCase{"OrderMatters", {T("B"), T("A")}, {}, {"A B"}, State::Pending, "expectation 2 of 2 not met: \"A\""},
        MatchCase{"NextLooksOnlyAfterTheMatch", {T("AA"), T("AA")}, {}, {"AAA"}, State::Pending,
                  "expectation 2 of 2 not met: \"AA\""},
        MatchCase{"SameTextTwice", {T("AA"), T("AA")}, {}, {"AA", "AA"}, State::Met, "every expectation met"},
        MatchCase{"PatternOnACompleteLine", {R("count=[0-9]+$")}, {}, {"count=1", "2\r\n"}, State::Met,
                  "every expectation met"},
        MatchCase{"PatternWaitsForTheLineEnd", {R("count=[0-9]+")}, {}, {"count=12"}, State::Pending,
                  "expectation 1 of 1 not met: /count=[0-9]+/"},
        MatchCase{"PatternAfterATextInTheSameLine", {T("a="), R("^1$")}, {}, {"a=1\n"}, State::Met,
                  "every expectation met"},
        MatchCase{"PatternLookedForInLaterLines", {R("^ok")}, {}, {"not ok\n", "ok 1\n"}, State::Met,
                  "every expectation met"},
        MatchCase{"FailTextSplitAcrossChunks", {T("done")}, {"PANIC"}, {"PA", "NIC", "done"}, State::Failed,
                  "fail text \"PANIC\" seen"},
        MatchCase{"FailCompletingWithTheLastExpectationWins", {T("xERR")}, {"ERR"}, {"xERR"}, State::Failed,
                  "fail text \"ERR\" seen"},
        MatchCase{"OutputAfterTheOutcomeIsIgnored", {T("ok")}, {"bad"}, {"ok", "bad"}, State::Met,
                  "every expectation met"},
        MatchCase{"OnlyFailTexts", {}, {"bad"}, {"all good\n"}, State::Pending, "no --expect given"}),
    [](const auto &info) { return std::string(info.param.label); });

struct OptionCase {
    const char *label;
    std::vector<std::string> args;
    std::string error; // empty: accepted
};

// Parses `args` as a tool would; the error text, or "" with `into` filled.
std::string parse(std::vector<std::string> args, Expectations &into)
{
    CLI::App app("test");
    add_options(app, into, "seconds");
    // CLI11 takes argv[0] as the program name, so without this entry the first real option would
    // be skipped. It must go in before the pointers below are collected, because an insert can
    // move the strings.
    args.insert(args.begin(), "tool");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError &e) {
        return e.what();
    }
    return "";
}

TEST(RunnerOptions, TextsAndPatternsKeepTheCommandLineOrder)
{
    Expectations e;
    // --expect and --expect-regex append to one list, which keeps their interleaving: a, b+, c.
    // The fail texts go to a separate list, and --fail=y covers the joined spelling.
    ASSERT_EQ(parse({"--expect", "a", "--expect-regex", "b+", "--fail", "x", "--expect", "c", "--fail=y",
                     "--timeout", "2.5"},
                    e),
              "");
    // An assertion that ends the test here, because the indexing below would run past a shorter
    // list.
    ASSERT_EQ(e.expect.size(), 3u);
    EXPECT_FALSE(e.expect[0].regex);
    EXPECT_EQ(e.expect[0].text, "a");
    EXPECT_TRUE(e.expect[1].regex);
    EXPECT_EQ(e.expect[1].text, "b+");
    EXPECT_EQ(e.expect[2].text, "c");
    EXPECT_EQ(e.fail, (std::vector<std::string>{"x", "y"}));
    EXPECT_DOUBLE_EQ(e.timeout, 2.5);
    EXPECT_TRUE(e.any());
    Expectations none;
    ASSERT_EQ(parse({}, none), "");
    EXPECT_FALSE(none.any());
}

// Without a group of their own the options are listed with the tool's
// others (an empty group would hide them from --help).
TEST(RunnerOptions, ShowInTheHelp)
{
    Expectations e;
    CLI::App app("test");
    add_options(app, e, "seconds");
    for (const char *option : {"--expect TEXT", "--expect-regex RE", "--fail TEXT", "--timeout SECONDS"})
        EXPECT_NE(app.help().find(option), std::string::npos) << option << " in\n" << app.help();
}

TEST(RunnerOptions, BadValuesAreUsageErrors)
{
    const OptionCase cases[] = {
        {"InvalidRegex", {"--expect-regex", "(unclosed"}, "--expect-regex: invalid pattern '(unclosed'"},
        {"EmptyText", {"--expect", ""}, "--expect: takes a text that is not empty"},
        {"EmptyPattern", {"--expect-regex", ""}, "--expect-regex: takes a pattern that is not empty"},
        {"EmptyFail", {"--fail", ""}, "--fail: takes a text that is not empty"},
        {"ZeroTimeout", {"--timeout", "0"}, "--timeout: takes a number of seconds above 0 (up to 1e6), not '0'"},
        {"TimeoutNoNumber", {"--timeout", "5s"}, "not '5s'"},
    };
    for (const OptionCase &c : cases) {
        Expectations e;
        const std::string error = parse(c.args, e);
        EXPECT_NE(error.find(c.error), std::string::npos) << c.label << ": " << error;
        // Equal first and last positions mean the prefix is not repeated. A message starting
        // "--fail: --fail:" would give 0 and 8 and fail.
        EXPECT_EQ(error.find(c.args[0] + ":"), error.rfind(c.args[0] + ":")) << c.label << ", named once: " << error;
    }
}

} // namespace
