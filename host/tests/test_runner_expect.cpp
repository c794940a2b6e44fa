// The run's expectation matcher (texts and patterns in order, fail texts,
// any split of the output) and the options that fill it.
#include "expect.hpp"

#include "harness.hpp"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include <string>
#include <vector>

namespace {

using namespace kestrel::runner;

// One table row: a run's expectations, its fail texts and its output cut into chunks, with the
// outcome wanted after the last chunk. Where the chunks are cut is part of the case, since a text
// or a pattern may straddle two of them.
struct MatchCase {
    const char *label;
    std::vector<Step> expect;
    std::vector<std::string> fail;
    std::vector<std::string> chunks; // the output as it arrives
    State state;
    std::string report; // open() while pending or met, failed() when failed
};
void PrintTo(const MatchCase &c, std::ostream *os) { *os << c.label; }

class Match : public ::testing::TestWithParam<MatchCase> {};

// Each chunk is fed even when an earlier one has decided the outcome, and the state is read only
// at the end. A row with output after its outcome therefore also checks that the outcome stays as
// it was.
TEST_P(Match, StateAndReport)
{
    const MatchCase &c = GetParam();
    Expectations e;
    e.steps = c.expect;
    e.fail = c.fail;
    // The expectations are filled in before the matcher is built on them, and they outlive it.
    Matcher m(e);
    for (const std::string &chunk : c.chunks)
        m.feed(chunk);
    EXPECT_EQ(m.state(), c.state);
    EXPECT_EQ(c.state == State::Failed ? m.failed() : m.open(), c.report);
}

Step T(const char *t) { return Step::of(Step::Kind::Expect, t); }
Step R(const char *r) { return Step::of(Step::Kind::ExpectRegex, r); }

// A met step uses up its output: in "AAA" the first "AA" leaves a single "A", so the second "AA"
// stays open, while "AA" fed twice meets both. A pattern waits for the line end, as "count=12"
// might still grow, and its ^ also matches where the step before it ended: after "a=", ^1$ matches
// the rest of "a=1". When one character completes both a fail text and the last expectation, the
// failure wins. The failure report quotes the line joined across chunks, without its line end:
// "PANICdone".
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
        MatchCase{"PatternInALineAfterLfCr", {R("^ok$")}, {}, {"menu\n\rok\n\r"}, State::Met, "every expectation met"},
        MatchCase{"PatternAfterATextInTheSameLine", {T("a="), R("^1$")}, {}, {"a=1\n"}, State::Met,
                  "every expectation met"},
        MatchCase{"PatternLookedForInLaterLines", {R("^ok")}, {}, {"not ok\n", "ok 1\n"}, State::Met,
                  "every expectation met"},
        MatchCase{"FailTextSplitAcrossChunks", {T("done")}, {"PANIC"}, {"PA", "NIC", "done\r\n", "more"}, State::Failed,
                  "fail text \"PANIC\" seen: \"PANICdone\""},
        MatchCase{"FailCompletingWithTheLastExpectationWins", {T("xERR")}, {"ERR"}, {"a\nxERR"}, State::Failed,
                  "fail text \"ERR\" seen: \"xERR\""},
        MatchCase{"OutputAfterTheOutcomeIsIgnored", {T("ok")}, {"bad"}, {"ok", "bad"}, State::Met,
                  "every expectation met"},
        MatchCase{"OnlyFailTexts", {}, {"bad"}, {"all good\n"}, State::Pending, "no --expect given"}),
    [](const auto &info) { return std::string(info.param.label); });

// The first entry of args has to be the option itself, because the test looks for that name
// followed by a colon in the message.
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
    // A command line begins with the program's name, which the parser does not read as an option.
    // args is a copy, so the caller's list stays as it was.
    args.insert(args.begin(), "tool");
    // These pointers lead into the strings of args, so args must not grow or change once they are
    // collected.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError &e) {
        // A usage error comes back as text instead of ending the test, so callers compare with ""
        // for success.
        return e.what();
    }
    return "";
}

// Texts and patterns come from two different options yet land in one list in the order typed,
// while fail texts go to a list of their own. Both ways of giving a value, "--fail x" and
// "--fail=y", are tried.
TEST(RunnerOptions, TextsAndPatternsKeepTheCommandLineOrder)
{
    Expectations e;
    ASSERT_EQ(parse({"--expect", "a", "--expect-regex", "b+", "--fail", "x", "--expect", "c", "--fail=y",
                     "--timeout", "2.5"},
                    e),
              "");
    ASSERT_EQ(e.steps.size(), 3u);
    EXPECT_EQ(e.steps[0].kind, Step::Kind::Expect);
    EXPECT_EQ(e.steps[0].text, "a");
    EXPECT_EQ(e.steps[1].kind, Step::Kind::ExpectRegex);
    EXPECT_EQ(e.steps[1].text, "b+");
    EXPECT_EQ(e.steps[2].text, "c");
    EXPECT_EQ(e.fail, (std::vector<std::string>{"x", "y"}));
    EXPECT_DOUBLE_EQ(e.timeout, 2.5);
    EXPECT_TRUE(e.any());
    // An empty command line is accepted too, and any() tells it apart from one that asked for
    // something.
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
        // The first and the last position are equal only if the option's name does not occur
        // twice, as it would if both the parser and the option's own check put it in front.
        EXPECT_EQ(error.find(c.args[0] + ":"), error.rfind(c.args[0] + ":")) << c.label << ", named once: " << error;
    }
}

// The caller's steps come in their order between the expectations, and an
// expectation looks only at the output after the step before it.
TEST(MatchSteps, ActionsAndExpectationsTakeTurns)
{
    Expectations e;
    // Expectations are met by output, but the send and the press are for the caller to carry out:
    // action() hands them over and done() reports them finished.
    e.steps = {T("> "), Step::of(Step::Kind::Send, "help\r"), T("usage"), Step::of(Step::Kind::Press)};
    Matcher m(e);
    EXPECT_EQ(m.action(), nullptr);
    // This "usage" arrives before the prompt, so it must not meet the third step later on.
    m.feed("usage\r\n> ");
    ASSERT_NE(m.action(), nullptr) << "the prompt met the first step";
    EXPECT_EQ(m.action()->kind, Step::Kind::Send);
    // With an action in the list the report counts steps, not expectations.
    EXPECT_EQ(m.open(), "step 2 of 4 not done: ");
    m.done();
    EXPECT_EQ(m.action(), nullptr);
    EXPECT_EQ(m.feed("help"), State::Pending) << "the usage before the send does not count";
    m.feed(" usage: x\r\n");
    ASSERT_NE(m.action(), nullptr);
    EXPECT_EQ(m.action()->kind, Step::Kind::Press);
    // The last step is an action, so done() alone completes the run, with no further output.
    m.done();
    EXPECT_EQ(m.state(), State::Met);
}

TEST(RunnerOptions, StepsKeepTheCommandLineOrderWithTheScenarioInItsPlace)
{
    kestrel::test::TempDir dir;
    // The quotes keep the space at the end of the prompt, and the # after the write-serial text
    // begins a comment. The doubled backslashes put escapes into the file: \x21 is read as "!",
    // giving the fail text "FAIL!".
    std::ofstream(dir.file("s.txt")) << "# the console\n- wait-serial: \"> \"\nwrite-serial: led on\\r  # Enter\n"
                                        "delay: 20ms\nset-control: button pressed\nexpect-pin: B6=1\nreset: software\n"
                                        "reset\nfail: FAIL\\x21\n\nwait-serial-regex: ^ok [0-9]+$\n";
    Expectations e;
    ASSERT_EQ(parse({"--send", "a\\x41\\t", "--delay", "0.5", "--press", "--scenario", dir.file("s.txt"), "--release",
                     "--expect-pin", "a7=0", "--reset", "--expect", "x"},
                    e),
              "");
    using K = Step::Kind;
    // Entries 3 to 10 come from the file, between the options typed before and after --scenario.
    // The file's fail line adds no step, and a delay or a pin keeps its values in fields other
    // than text.
    const std::vector<std::pair<K, std::string>> want = {
        {K::Send, "aA\t"}, {K::Delay, ""},  {K::Press, ""},       {K::Expect, "> "}, {K::Send, "led on\r"},
        {K::Delay, ""},    {K::Press, ""},  {K::ExpectPin, ""},   {K::Reset, "software"}, {K::Reset, ""},
        {K::ExpectRegex, "^ok [0-9]+$"},    {K::Release, ""},     {K::ExpectPin, ""}, {K::Reset, ""},
        {K::Expect, "x"}};
    // The checks below index into the list, so a wrong length has to end the test here.
    ASSERT_EQ(e.steps.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(e.steps[i].kind, want[i].first) << i;
        EXPECT_EQ(e.steps[i].text, want[i].second) << i;
    }
    EXPECT_DOUBLE_EQ(e.steps[1].seconds, 0.5);
    EXPECT_DOUBLE_EQ(e.steps[5].seconds, 0.02);
    EXPECT_EQ(e.steps[7].port, 'B');
    EXPECT_EQ(e.steps[7].pin, 6u);
    EXPECT_TRUE(e.steps[7].level);
    EXPECT_EQ(e.steps[12].port, 'A');
    EXPECT_FALSE(e.steps[12].level);
    EXPECT_EQ(e.fail, (std::vector<std::string>{"FAIL!"}));
    // A step from a file is named by its file and line, counting comment lines; one from the
    // command line keeps its escapes as typed.
    EXPECT_EQ(e.steps[6].as_given, dir.file("s.txt") + " line 5: set-control: button pressed");
    EXPECT_EQ(e.steps[0].as_given, "--send \"a\\x41\\t\"");
}

// A scenario line it cannot read is a usage error that names the file, the
// line and what the step takes.
TEST(RunnerOptions, BadScenarioLinesAreNamedWithTheirNumber)
{
    const struct {
        const char *text, *error;
    } cases[] = {
        {"wait-serial: ok\nwrite-serial\n", "s.txt line 2: write-serial needs a text"},
        {"\n\nblink: 3\n", "s.txt line 3: unknown step 'blink' (wait-serial, "},
        {"delay: soon\n", "s.txt line 1: takes a duration above 0 (seconds, or with us, ms or s: 20ms), not 'soon'"},
        {"expect-pin: C9=1\n", "s.txt line 1: takes a GIO pin and a level, PORTPIN=0|1"},
        {"set-control: led on\n", "s.txt line 1: set-control takes the button"},
        {"write-serial: a\\qb\n", "s.txt line 1: unknown escape \\q"},
        {"wait-serial: \"open\n", "s.txt line 1: a text that begins with a quote must end with one"},
    };
    for (const auto &c : cases) {
        kestrel::test::TempDir dir;
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before parse reads it.
        std::ofstream(dir.file("s.txt")) << c.text;
        Expectations e;
        const std::string error = parse({"--scenario", dir.file("s.txt")}, e);
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
    Expectations e;
    EXPECT_NE(parse({"--scenario", "/no/such/file"}, e).find("/no/such/file: No such file or directory"),
              std::string::npos);
    // An escape without digits, a delay of zero, an unknown unit and a pin without a level: each
    // message has to name the option it came from.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--send", "\\x"}, {"--delay", "0"}, {"--delay", "3 days"}, {"--expect-pin", "B6"}}) {
        Expectations f;
        EXPECT_NE(parse(args, f).find(args[0] + ": "), std::string::npos) << args[0] << " " << args[1];
    }
}

} // namespace
