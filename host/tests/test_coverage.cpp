// Coverage from the board: an application of the kit's with two sides of a
// branch, run once per side by the kit's ctests with COVERAGE (one with the
// button pressed by a scenario's step), the merged report by the documented lcov and
// genhtml commands; the bootloader's own lines on a boot to the menu, however the
// run ends, the same bytes each time.
#include "harness.hpp"
#include "kit_project.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace {

using namespace kestrel::test;

// A tracefile's record of the source file whose path ends in `file`: DA
// counts by line, FNDA counts by function name.
struct Record {
    bool found = false;
    std::map<unsigned, std::uint64_t> lines;
    std::map<std::string, std::uint64_t> calls;
    std::uint64_t calls_of(const std::string &part) const
    {
        for (const auto &[name, count] : calls)
            if (has(name, part))
                return count;
        ADD_FAILURE() << "no function named like " << part;
        return 0;
    }
};

Record record_of(const std::string &tracefile, const std::string &file)
{
    Record r;
    std::istringstream in(tracefile);
    bool mine = false;
    std::size_t lines_hit = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SF:", 0) == 0) {
            mine = line.size() >= file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0;
            r.found = r.found || mine;
        } else if (mine && line.rfind("DA:", 0) == 0) {
            const std::uint64_t count = std::stoull(line.substr(line.find(',') + 1));
            r.lines[static_cast<unsigned>(std::stoul(line.substr(3)))] = count;
            lines_hit += count != 0;
        } else if (mine && line.rfind("FNDA:", 0) == 0) {
            const std::size_t comma = line.find(',');
            r.calls[line.substr(comma + 1)] = std::stoull(line.substr(5, comma - 5));
        } else if (mine && line.rfind("LF:", 0) == 0) {
            EXPECT_EQ(line, "LF:" + std::to_string(r.lines.size()));
        } else if (mine && line.rfind("LH:", 0) == 0) {
            EXPECT_EQ(line, "LH:" + std::to_string(lines_hit));
        }
    }
    return r;
}

// The first line where `a` and `b` differ, for a failure's message.
std::string first_difference(const std::string &a, const std::string &b)
{
    std::istringstream x(a), y(b);
    std::string p, q;
    while (std::getline(x, p) && std::getline(y, q))
        if (p != q)
            return p + " | " + q;
    return "one ends first";
}

// The number of the line of `text` that contains `part`.
unsigned line_with(const std::string &text, const std::string &part)
{
    const std::size_t at = text.find(part);
    EXPECT_NE(at, std::string::npos) << part;
    return static_cast<unsigned>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n') + 1);
}

const char *const BUTTON = R"(#include "kestrel_board.h"

#include <cstdio>

__attribute__((noinline)) static void when_pressed()
{
    std::puts("the button is pressed");
}

__attribute__((noinline)) static void when_released()
{
    std::puts("the button is released");
}

int main()
{
    if (kestrel_button_pressed())
        when_pressed();
    else
        when_released();
    return 0;
}
)";

// Each run shows its side's lines run and the other's not; the documented
// commands merge both into a report with both, and genhtml takes it.
TEST(Coverage, EachSideOfABranchShowsInItsRunAndBothInTheMergedReport)
{
    const KitProject p({{"CMakeLists.txt", R"(cmake_minimum_required(VERSION 3.20)
project(button CXX)
find_package(KestrelApp REQUIRED)
kestrel_add_application(released SOURCES button.cpp COVERAGE TEST EXPECT "the button is released")
kestrel_add_application(pressed SOURCES button.cpp COVERAGE TEST SCENARIO pressed.scenario)
kestrel_add_application(pressed_first SOURCES button.cpp COVERAGE TEST BOARD_ARGS --press EXPECT "the button is pressed")
)"},
                        {"button.cpp", BUTTON},
                        {"pressed.scenario", "set-control: button pressed\nwait-serial: the button is pressed\n"}});
    // Release is -O2 without -g: COVERAGE adds the line information.
    Outcome o = p.configure({"-DCMAKE_BUILD_TYPE=Release"});
    ASSERT_EQ(o.status, 0) << o.out;
    o = p.build();
    ASSERT_EQ(o.status, 0) << o.out;
    o = p.ctest();
    ASSERT_EQ(o.status, 0) << o.out;
    // Each test's tracefile is named after it.
    const std::string released_file = p.build_dir() + "/coverage/released.info";
    const std::string pressed_file = p.build_dir() + "/coverage/pressed.info";
    // A step among BOARD_ARGS runs where it is written: here before the expectation.
    const std::string pressed_first_file = p.build_dir() + "/coverage/pressed_first.info";

    const unsigned pressed_line = line_with(BUTTON, "is pressed"), released_line = line_with(BUTTON, "is released");
    const struct {
        const char *run;
        std::string file;
        bool pressed, released;
    } cases[] = {
        {"released", released_file, false, true},
        {"pressed", pressed_file, true, false},
        {"pressed_first", pressed_first_file, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.run);
        const Record r = record_of(read_file(c.file), "/button.cpp");
        ASSERT_TRUE(r.found) << read_file(c.file);
        ASSERT_TRUE(r.lines.count(pressed_line) && r.lines.count(released_line)) << read_file(c.file);
        EXPECT_EQ(r.lines.at(pressed_line) != 0, c.pressed);
        EXPECT_EQ(r.lines.at(released_line) != 0, c.released);
        EXPECT_EQ(r.calls_of("when_pressed"), c.pressed ? 1u : 0u);
        EXPECT_EQ(r.calls_of("when_released"), c.released ? 1u : 0u);
        EXPECT_EQ(r.calls_of("main"), 1u);
        EXPECT_TRUE(record_of(read_file(c.file), "/app_start.S").found) << "the kit's start-up has its lines too";
    }

    const std::string commands = doc_block("docs/applications.md", "## Coverage", "```sh");
    ASSERT_FALSE(commands.empty());
    o = run("bash", {"-euc", "cd '" + p.file("") + "'\n" + commands});
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(has(o.out, "lines......:")) << o.out;
    const Record merged = record_of(read_file(p.file("build/coverage.info")), "/button.cpp");
    EXPECT_NE(merged.lines.at(pressed_line), 0u);
    EXPECT_NE(merged.lines.at(released_line), 0u);
    EXPECT_TRUE(has(read_file(p.file("build/coverage-html/index.html")), "coverage.info"));
}

// A boot to the menu: UpdaterUART ran and Ymodem_Receive did not, whether the
// run passed, failed or reached its time limit; a boot that stops in the
// PLL's failure loop (status 4) never reached the menu; steps that choose
// the menu's upload ran it. The same run gives
// the same bytes, also with every pass of the polling loops executed.
TEST(Coverage, TheBootloadersLinesOfABootWhateverTheRunEnds)
{
    struct Function {
        const char *file, *name;
    };
    const Function menu{"Boot/bl_uart.cpp", "UpdaterUART"}, upload{"Boot/bl_uart.cpp", "UART_Upload"},
        receive{"Boot/bl_ymodem.cpp", "Ymodem_Receive"},
        pll_failed{"platform/source/HL_system.cpp", "handlePLLLockFail"};
    const TempDir dir;
    const struct {
        std::vector<std::string> args;
        int status;
        Function ran, not_ran;
        bool same; // as the first run
    } cases[] = {
        {{"--expect", "Main Menu"}, 0, menu, receive, true},
        {{"--expect", "Main Menu"}, 0, menu, receive, true},
        {{"--expect", "Main Menu", "--no-fast-forward"}, 0, menu, receive, true},
        {{"--fail", "Main Menu"}, 1, menu, receive, false},
        {{"--expect", "never", "--timeout", "1"}, 3, menu, receive, false},
        {{"--pll-lock", "fail", "--expect", "Main Menu"}, 4, pll_failed, menu, false},
        // With steps: the menu's item 2 on an empty flash.
        {{"--expect", "autoboot", "--send", "\\r", "--expect", "Main Menu", "--send", "2", "--expect", "nothing to upload"},
         0, upload, receive, false},
    };
    std::string first;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        const std::string file = dir.file("boot.info");
        std::vector<std::string> args = {"--firmware", require_firmware_file("kestrel.elf"), "--coverage", file,
                                         "--coverage-firmware", "--wall-timeout", "120"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::remove(file.c_str());
        const Outcome o = run(KESTREL_BOARD_EXE, args);
        ASSERT_EQ(o.status, c.status) << o.out;
        const std::string text = read_file(file);
        EXPECT_EQ(text.rfind("TN:\nSF:/", 0), 0u) << text;
        EXPECT_NE(record_of(text, c.ran.file).calls_of(c.ran.name), 0u);
        EXPECT_EQ(record_of(text, c.not_ran.file).calls_of(c.not_ran.name), 0u);
        if (first.empty()) {
            first = text;
        } else if (c.same) {
            EXPECT_TRUE(text == first) << "the same run, another tracefile: " << first_difference(first, text);
        }
    }
}

} // namespace
