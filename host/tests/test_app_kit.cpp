// The application kit as a user has it: projects in a directory of their own,
// outside this repository, configured with the kit's toolchain file and
// built with its CMake function; their ctests run on the virtual board
// through the bootloader. Examples that pass, tests that must fail (each with
// its status), and links the kit's script refuses, saying why.
#include "app_image.hpp"
#include "core_interrupts.hpp"
#include "gio.hpp"
#include "harness.hpp"
#include "kit_project.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace kestrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One of a kit project's applications on the board with the runner's
// options `args`, as its ctest runs it: its status and what it printed.
struct AppRun {
    const char *app;
    std::vector<std::string> args;
    int status;
    const char *says;
};

void expect_run(const KitProject &p, const AppRun &c)
{
    SCOPED_TRACE(c.app);
    std::vector<std::string> args = {"--firmware", require_firmware_file("kestrel.elf"), "--app",
                                     p.build_dir() + "/" + c.app + ".elf", "--wall-timeout", "120"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome b = run(KESTREL_BOARD_EXE, args);
    EXPECT_EQ(b.status, c.status) << b.out;
    EXPECT_TRUE(has(b.out, c.says)) << b.out;
}

// hello, globals and ticker as the kit ships them (console below, from its
// documentation): built, their images linked for 0x00020020 with their map
// files, their ctests passing, and the JUnit report CI reads.
TEST(AppKit, ExamplesBuildOutsideTheTreeAndPassTheirTests)
{
    for (const char *example : {"hello", "globals", "ticker"}) {
        SCOPED_TRACE(example);
        const KitProject p(example);
        Outcome o = p.configure();
        ASSERT_EQ(o.status, 0) << o.out;
        o = p.build();
        ASSERT_EQ(o.status, 0) << o.out;
        const std::string base = p.build_dir() + "/" + example;
        for (const char *ext : {".elf", ".bin", ".map"})
            EXPECT_TRUE(fs::exists(base + ext)) << base + ext;
        const std::vector<std::uint8_t> bin = read_bytes(base + ".bin");
        ASSERT_GE(bin.size(), 4u);
        EXPECT_EQ(bin[3], 0xEAu) << "the image begins with the vector table's branch";
        EXPECT_EQ(kestrel::board::load_application_image(base + ".elf"), bin)
            << "the .bin programs the bytes the ELF does (alignment gaps as erased flash)";
        EXPECT_TRUE(has(read_file(base + ".map"), "0x00020020")) << "linked for the application start";

        o = p.ctest({"--output-junit", p.file("junit.xml")});
        EXPECT_EQ(o.status, 0) << o.out;
        EXPECT_TRUE(has(o.out, "100% tests passed")) << o.out;
        const std::string junit = read_file(p.file("junit.xml"));
        EXPECT_TRUE(has(junit, "tests=\"1\"") && has(junit, "failures=\"0\"")) << junit;
    }
}

const char *const FAILING_PROJECT = R"(cmake_minimum_required(VERSION 3.20)
project(failing CXX)
find_package(KestrelApp REQUIRED)
kestrel_add_application(says_wrong SOURCES says_wrong.cpp TEST EXPECT "done" FAIL "wrong")
kestrel_add_application(never_done SOURCES never_done.cpp TEST EXPECT "done" TIMEOUT 1)
kestrel_add_application(aborts SOURCES aborts.cpp TEST EXPECT "done")
kestrel_add_application(exits_3 SOURCES exits_3.cpp SEMIHOSTING TEST TIMEOUT 5)
kestrel_add_application(boot_text SOURCES exits_3.cpp
    TEST EXPECT "Running Application" BOARD_ARGS --expect-from reset --fail "Hit ENTER" TIMEOUT 1)
)";

const char *const ABORTS = R"(#include <cstdint>
#include <cstdio>

// MPU region 15 (the highest number wins): 4 KiB of RAM with no access.
static void forbid(std::uint32_t base)
{
    const std::uint32_t region = 15, size_enable = (11u << 1) | 1u, no_access = 0u;
    asm volatile("mcr p15, 0, %0, c6, c2, 0\n mcr p15, 0, %1, c6, c1, 0\n"
                 "mcr p15, 0, %2, c6, c1, 4\n mcr p15, 0, %3, c6, c1, 2\n dsb\n isb"
                 ::"r"(region), "r"(base), "r"(no_access), "r"(size_enable));
}

int main()
{
    std::puts("storing");
    forbid(0x08070000u);
    *reinterpret_cast<volatile std::uint32_t *>(0x08070000u) = 1;
    std::puts("done");
    return 0;
}
)";

// Tests that must fail do, through ctest and each with its own status and
// the board's or the kit's words.
TEST(AppKit, TestsThatMustFailFailEachWithItsStatus)
{
    const KitProject p({{"CMakeLists.txt", FAILING_PROJECT},
                        {"says_wrong.cpp", "#include <cstdio>\nint main() { std::puts(\"wrong answer\"); return 0; }\n"},
                        {"never_done.cpp", "volatile unsigned counter;\nint main() { for (;;) ++counter; }\n"},
                        {"aborts.cpp", ABORTS},
                        {"exits_3.cpp", "#include <cstdio>\nint main() { std::puts(\"exiting\"); return 3; }\n"}});
    Outcome o = p.configure();
    ASSERT_EQ(o.status, 0) << o.out;
    o = p.build();
    ASSERT_EQ(o.status, 0) << o.out;
    o = p.ctest();
    EXPECT_NE(o.status, 0) << o.out;
    EXPECT_TRUE(has(o.out, "0% tests passed, 5 tests failed out of 5")) << o.out;

    const AppRun cases[] = {
        {"says_wrong", {"--expect", "done", "--fail", "wrong"}, 1, "failed: fail text \"wrong\" seen"},
        {"never_done", {"--expect", "done", "--timeout", "1"}, 3,
         "time limit: 1 s emulated reached; expectation 1 of 1 not met: \"done\""},
        {"aborts", {"--expect", "done", "--timeout", "10"}, 4,
         "*** Unhandled data abort at 0x000"},
        // main's result through the start-up's SYS_EXIT_EXTENDED.
        {"exits_3", {"--semihosting", "--timeout", "5"}, 3, "the application exited with code 3"},
        // BOARD_ARGS up to the next keyword: the bootloader's prompt fails it.
        {"boot_text", {"--expect", "Running Application", "--expect-from", "reset", "--fail", "Hit ENTER"}, 1,
         "failed: fail text \"Hit ENTER\" seen: \"Hit ENTER key to stop autoboot...\""},
    };
    for (const AppRun &c : cases) {
        EXPECT_TRUE(has(o.out, c.says)) << c.app << ": ctest shows it:\n" << o.out;
        expect_run(p, c);
    }
    EXPECT_TRUE(has(o.out, "the board stopped: the processor waits in a branch to itself")) << o.out;

    // Without a host to serve it the call answers -1 and the application
    // returns to the bootloader, as on a device without a debugger.
    const Outcome alone = run(KESTREL_BOARD_EXE, {"--firmware", require_firmware_file("kestrel.elf"), "--app",
                                                  p.build_dir() + "/exits_3.elf", "--expect", "exiting",
                                                  "--expect", "Main Menu", "--timeout", "5"});
    EXPECT_EQ(alone.status, 0) << alone.out;
}

// A test the kit cannot run as written is refused when the project is
// configured: one with nothing that could pass it (no expectation, no
// SEMIHOSTING) would only ever end at its time limit, and a time limit that
// is no number would fail only when the test runs.
TEST(AppKit, ATestThatCannotRunIsRefusedAtConfigure)
{
    const struct {
        const char *test, *says;
    } cases[] = {
        {"TEST FAIL \"wrong\" TIMEOUT 2", "kestrel_add_application(app): TEST needs an EXPECT or EXPECT_REGEX"},
        {"TEST", "kestrel_add_application(app): TEST needs an EXPECT or EXPECT_REGEX"},
        {"TEST SCENARIO only_sends.txt", "kestrel_add_application(app): TEST needs an EXPECT or EXPECT_REGEX"},
        {"TEST EXPECT x TIMEOUT abc", "TEST TIMEOUT takes a number of emulated seconds above 0, not 'abc'"},
        {"TEST EXPECT x TIMEOUT 0", "TEST TIMEOUT takes a number of emulated seconds above 0, not '0'"},
        {"TEST EXPECT x TIMEOUT 1e3", "not '1e3'"},
        {"TEST SCENARIO missing.txt", "TEST SCENARIO missing.txt: no such file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.test);
        const KitProject p({{"CMakeLists.txt", std::string("cmake_minimum_required(VERSION 3.20)\nproject(t CXX)\n"
                                                           "find_package(KestrelApp REQUIRED)\n"
                                                           "kestrel_add_application(app SOURCES ok.cpp ") +
                                                   c.test + ")\n"},
                            {"ok.cpp", "int main() { return 0; }\n"},
                            {"only_sends.txt", "write-serial: hello\\n\ndelay: 10ms\n"}});
        const Outcome o = p.configure();
        EXPECT_NE(o.status, 0) << o.out;
        // CMake wraps a message's lines.
        EXPECT_TRUE(has(std::regex_replace(o.out, std::regex("\\s+"), " "), c.says)) << o.out;
    }
}

// The build type decides the optimisation (after CMake's own flags for it),
// and the link prints the memory used, as the bootloader's build does.
TEST(AppKit, BuildTypesSetTheOptimisationAndTheLinkPrintsTheSize)
{
    const struct {
        const char *type, *flags;
    } cases[] = {{"Debug", "-Og -g"}, {"Release", "-O2"}, {"MinSizeRel", "-Os"}, {"", "-O2 -g"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        const KitProject p({{"CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nproject(t C CXX)\n"
                                               "find_package(KestrelApp REQUIRED)\n"
                                               "kestrel_add_application(app SOURCES ok.cpp)\n"},
                            {"ok.cpp", "int main() { return 0; }\n"}});
        Outcome o = p.configure({std::string("-DCMAKE_BUILD_TYPE=") + c.type, "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"});
        ASSERT_EQ(o.status, 0) << o.out;
        const std::string commands = read_file(p.build_dir() + "/compile_commands.json");
        const std::size_t at = commands.find("ok.cpp.obj");
        ASSERT_NE(at, std::string::npos) << commands;
        const std::string command = commands.substr(commands.rfind("\"command\"", at), 2000);
        // The last optimisation flag is the one that counts.
        std::smatch last;
        std::string rest = command, found;
        const std::regex opt(" (-O[0-9sg]?)( -g)?(?= )");
        for (std::sregex_iterator it(rest.begin(), rest.end(), opt), end; it != end; ++it)
            found = (*it)[0].str().substr(1);
        EXPECT_EQ(found, c.flags) << command;
        if (std::string(c.type) == "MinSizeRel") {
            o = p.build();
            ASSERT_EQ(o.status, 0) << o.out;
            EXPECT_TRUE(std::regex_search(o.out, std::regex("Memory region +Used Size +Region Size +%age Used"))) << o.out;
            EXPECT_TRUE(std::regex_search(o.out, std::regex("APP_FLASH: +[0-9]+ B"))) << o.out;
            // The share of the RAM: main's 16 KiB stack and the mode stacks
            // (2 KiB IRQ and Supervisor, 512 B FIQ, Abort and Undefined), the
            // rest the variables and the heap (up to 7 bytes of alignment between them).
            std::smatch ram;
            ASSERT_TRUE(std::regex_search(o.out, ram, std::regex("app: RAM: ([0-9]+) B of variables \\(\\.data, \\.bss\\), "
                                                                 "([0-9]+) B of stacks, ([0-9]+) B left for the heap")))
                << o.out;
            EXPECT_EQ(std::stoul(ram[2]), 22016u);
            const unsigned long shared = std::stoul(ram[1]) + std::stoul(ram[2]) + std::stoul(ram[3]);
            EXPECT_TRUE(shared <= 448u * 1024 && shared > 448u * 1024 - 8) << ram[0];
        }
    }
}

const char *const RUNTIME_PROJECT = R"(cmake_minimum_required(VERSION 3.20)
project(runtime C CXX)
find_package(KestrelApp REQUIRED)
kestrel_add_application(in_c SOURCES in_c.c)
target_compile_options(in_c PRIVATE -Wall -Wextra -Werror)
kestrel_add_application(heap SOURCES heap.cpp)
kestrel_add_application(aborts SOURCES aborts.cpp)
kestrel_add_application(asserts SOURCES asserts.cpp)
kestrel_add_application(aborts_semihosted SOURCES aborts.cpp SEMIHOSTING)
kestrel_add_application(exits_nested SOURCES exits_nested.cpp SEMIHOSTING)
kestrel_add_application(exits_to_menu SOURCES exits_nested.cpp)
kestrel_add_application(preinit SOURCES preinit.cpp)
kestrel_add_application(svc_unserved SOURCES svc_unserved.cpp)
kestrel_add_application(starts_again SOURCES starts_again.cpp)
)";

// What the kit's C library support does on the board: C builds without a
// warning, the heap runs out with NULL and nullptr, abort() and assert stop
// with one line, exit() from anywhere ends like main's return, the preinit
// table runs, and a semihosting call without a host answers -1.
TEST(AppKit, TheRuntimeBehavesAsAHostProgramWould)
{
    const KitProject p({{"CMakeLists.txt", RUNTIME_PROJECT},
                        {"in_c.c", "#include \"kestrel_board.h\"\n#include <stdio.h>\n"
                                   "int main(void)\n{\n    kestrel_led(KESTREL_LED_A_PIN, 1);\n"
                                   "    kestrel_console_write(\"C here\\r\\n\");\n"
                                   "    printf(\"button %d\\n\", kestrel_button_pressed());\n    return 0;\n}\n"},
                        {"heap.cpp", R"(#include <cstdio>
#include <cstdlib>
#include <new>
int main()
{
    unsigned blocks = 0;
    while (std::malloc(1024) != nullptr)
        ++blocks;
    std::printf("malloc gave NULL after %u KiB\n", blocks);
    char *p = new (std::nothrow) char[4096];
    std::printf("new (std::nothrow) gave %s\n", p == nullptr ? "nullptr" : "memory");
    return 0;
}
)"},
                        {"aborts.cpp", "#include <cstdio>\n#include <cstdlib>\n"
                                       "int main() { std::puts(\"aborting\"); std::abort(); }\n"},
                        {"asserts.cpp", "#include <cassert>\n#include <cstdio>\nvolatile int n = 2;\n"
                                        "int main()\n{\n    std::puts(\"checking\");\n    assert(n == 3);\n    return 0;\n}\n"},
                        {"exits_nested.cpp", "#include <cstdio>\n#include <cstdlib>\n"
                                             "[[gnu::noinline]] void leave() { std::puts(\"leaving\"); std::exit(5); }\n"
                                             "int main() { leave(); std::puts(\"not reached\"); return 0; }\n"},
                        {"preinit.cpp", "#include <cstdio>\nint order = 0, preinit_saw = -1;\n"
                                        "static void early() { preinit_saw = order++; }\n"
                                        "__attribute__((section(\".preinit_array\"), used)) static void (*const p)() = early;\n"
                                        "__attribute__((constructor)) static void later() { ++order; }\n"
                                        "int main() { std::printf(\"preinit %d, order %d\\n\", preinit_saw, order); return 0; }\n"},
                        {"starts_again.cpp", "#include <cstdio>\nunsigned zeroed;\nint initial = 7;\n"
                                             "int main() { std::printf(\"zeroed %u, initial %d\\n\", zeroed, initial);"
                                             " zeroed = 5; initial = 9; return 0; }\n"},
                        {"svc_unserved.cpp", R"(#include <cstdio>
int main()
{
    register int op asm("r0") = 0x10; // SYS_CLOCK
    register int arg asm("r1") = 0;
    asm volatile("svc #0x123456" : "+r"(op) : "r"(arg) : "memory");
    std::printf("semihosting answered %d\n", op);
    return 0;
}
)"}});
    Outcome o = p.configure();
    ASSERT_EQ(o.status, 0) << o.out;
    o = p.build();
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_FALSE(has(o.out, "warning")) << o.out;

    // Within 5 emulated seconds each.
    const AppRun cases[] = {
        {"in_c", {"--expect-regex", "button [01]$"}, 0, "C here\r\nbutton 0"},
        {"heap", {"--expect", "nullptr"}, 0, "new (std::nothrow) gave nullptr"},
        {"heap", {"--expect", "nullptr"}, 0, "malloc gave NULL after 4"},
        {"aborts", {"--expect", "never"}, 4, "aborting\r\n\r\n*** abort() called: application stopped\r\n"},
        {"asserts", {"--expect", "never"}, 4, "*** abort() called: assertion \"n == 3\" failed at "},
        {"asserts", {"--expect", "never"}, 4, "asserts.cpp:7 in int main(): application stopped"},
        {"aborts_semihosted", {"--semihosting"}, 134, "the application exited with code 134"},
        {"exits_nested", {"--semihosting", "--expect", "leaving\r\n"}, 5, "the application exited with code 5"},
        {"exits_to_menu", {"--expect", "leaving", "--expect", "Main Menu"}, 0, "passed"},
        {"preinit", {"--expect-regex", "order [0-9]+$"}, 0, "preinit 0, order 2"},
        {"svc_unserved", {"--expect-regex", "answered -?[0-9]+$"}, 0, "semihosting answered -1"},
        // Started a second time from the menu (item 3, no reset: RAM keeps
        // what the first run left), .data is copied and .bss cleared again.
        {"starts_again",
         {"--expect", "Main Menu", "--expect", "=====\r\n\n", "--send", "3", "--expect-regex", "^zeroed [0-9]+, initial [0-9]+$"},
         0, "running now !! \n\r\n\rzeroed 0, initial 7\r\n"},
    };
    for (AppRun c : cases) {
        c.args.insert(c.args.begin(), {"--timeout", "5"});
        expect_run(p, c);
    }
}

// The ticker example on the board library: a line typed on the console is
// answered from the receive interrupt, the button's press from the GIO
// interrupt, the LED follows the tick; two runs of the same length give
// byte-identical output at equal instruction counts, and so does a run
// whose WFI lets the idle time pass cycle by cycle instead of skipping it.
TEST(AppKit, TickerAnswersItsInterruptsOnTheBoardTheSameOnEveryRun)
{
    const KitProject p("ticker");
    Outcome o = p.configure();
    ASSERT_EQ(o.status, 0) << o.out;
    o = p.build();
    ASSERT_EQ(o.status, 0) << o.out;
    const std::string elf = p.build_dir() + "/ticker.elf";
    auto boot = [&](bool skip) {
        BoardOptions options;
        options.fast_forward = skip;
        auto b = make_board(options, false);
        b->images().load_app(elf);
        b->machine().reset();
        return b;
    };
    constexpr std::uint32_t LED = 1u << 6;
    auto b = boot(true);
    ASSERT_TRUE(b->line().run_until_output("tick 600 at 600000 us", limits(300'000'000)).ok(StopReason::OutputMatched));
    EXPECT_NE(b->gio().pins(1) & LED, 0u) << "on at tick 500";
    b->line().feed("hello\r");
    ASSERT_TRUE(b->line().run_until_output("you typed \"hello\" at tick ", limits(30'000'000)).ok(StopReason::OutputMatched));
    b->gio().set_a7(false);
    ASSERT_TRUE(b->line().run_until_output("button pressed at tick ", limits(30'000'000)).ok(StopReason::OutputMatched));
    b->gio().set_a7(true);
    ASSERT_TRUE(b->line().run_until_output("tick 1100 at 1100000 us", limits(300'000'000)).ok(StopReason::OutputMatched));
    EXPECT_EQ(b->gio().pins(1) & LED, 0u) << "off at tick 1000";
    EXPECT_EQ(b->line().output().find("late"), std::string::npos) << b->line().output();
    const std::uint32_t irq_sp = b->cpu().banked_sp(kestrel::board::Mode::Irq);
    EXPECT_TRUE(irq_sp >= 0x08010000u && irq_sp < 0x08080000u) << "the kit's own IRQ stack, not the bootloader's: "
                                                                << std::hex << irq_sp;

    // 0.5 s emulated: the autoboot window, then a tenth of a second of ticks.
    const std::uint64_t length = 75'000'000;
    std::string out[3];
    std::uint64_t ticks[3];
    for (int i = 0; i < 3; ++i) {
        auto run = boot(i < 2);
        ASSERT_TRUE(run->machine().run_for(length, limits(length)).ok(StopReason::Done));
        out[i] = run->line().output();
        ticks[i] = run->interrupts().irqs_taken();
    }
    EXPECT_TRUE(has(out[0], "tick 100 at 100000 us")) << out[0];
    EXPECT_EQ(out[1], out[0]);
    EXPECT_EQ(ticks[1], ticks[0]);
    EXPECT_EQ(out[2], out[0]) << "WFI passing its time cycle by cycle";
    EXPECT_EQ(ticks[2], ticks[0]);
}

// Links the kit's script refuses, each with its reason.
TEST(AppKit, LinksOutsideTheRegionsFailWithTheReason)
{
    const KitProject p({{"CMakeLists.txt", R"(cmake_minimum_required(VERSION 3.20)
project(bad CXX)
find_package(KestrelApp REQUIRED)
kestrel_add_application(ram_full SOURCES ram_full.cpp)
kestrel_add_application(over_bootloader SOURCES ok.cpp RAM_ORIGIN 0x08004000)
kestrel_add_application(past_ram SOURCES ok.cpp RAM_SIZE 0x00080000)
kestrel_add_application(stack_unaligned SOURCES ok.cpp RAM_SIZE 0x0006FFFC)
kestrel_add_application(stray_section SOURCES stray_section.cpp)
kestrel_add_application(stack_odd SOURCES ok.cpp STACK_SIZE 0x1004)
kestrel_add_application(irq_stack_small SOURCES ok.cpp IRQ_STACK_SIZE 0x80)
kestrel_add_application(code_elsewhere SOURCES ok.cpp)
target_link_options(code_elsewhere PRIVATE -Wl,--section-start=.text=0x00010000)
)"},
                        {"ok.cpp", "int main() { return 0; }\n"},
                        {"ram_full.cpp", "char big[0x70000];\nint main() { big[1] = 1; return big[2]; }\n"},
                        {"stray_section.cpp",
                         "__attribute__((section(\".my_ram\"))) int x = 3;\nint main() { return x; }\n"}});
    const Outcome o = p.configure();
    ASSERT_EQ(o.status, 0) << o.out;
    const struct {
        const char *target, *reason;
    } cases[] = {
        {"ram_full", "the application's variables (.data and .bss) do not fit its RAM beside the stack"},
        {"over_bootloader", "the application's RAM overlaps the bootloader's (0x08000000-0x0800FFFF)"},
        {"past_ram", "the application's RAM ends beyond the device's RAM (0x08080000)"},
        {"stack_unaligned", "the application's stack top (KESTREL_APP_RAM_ORIGIN + KESTREL_APP_RAM_SIZE) must be a multiple of 8"},
        {"stray_section", "unplaced orphan section `.my_ram'"},
        {"stack_odd", "KESTREL_APP_STACK_SIZE: at least 1 KiB, a multiple of 8"},
        {"irq_stack_small", "the mode stacks (KESTREL_APP_IRQ_STACK_SIZE, _FIQ_, _SVC_, _ABORT_, _UNDEFINED_): at least 256 bytes each"},
        {"code_elsewhere", "the application's code lies outside the application region 0x00020020-0x003FFFFF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        const Outcome b = p.build(c.target);
        EXPECT_NE(b.status, 0) << b.out;
        EXPECT_TRUE(has(b.out, c.reason)) << b.out;
        EXPECT_FALSE(fs::exists(p.build_dir() + "/" + c.target + ".bin"));
    }
}

} // namespace

namespace {

// The text without carriage returns, and the run's figures (which follow the
// bootloader's code) as "N".
std::string comparable(std::string s)
{
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return std::regex_replace(s, std::regex("\\([0-9.]+ s emulated, [0-9]+ instructions\\)"),
                              "(N s emulated, N instructions)");
}

// Runs a documented block that begins with `KESTREL=$HOME/kestrel` (KESTREL
// set to this clone instead) in the empty directory `dir`: its one ctest passes.
void run_documented_project(const TempDir &dir, std::string script)
{
    const std::string clone_line = "KESTREL=$HOME/kestrel\n";
    ASSERT_EQ(script.rfind(clone_line, 0), 0u) << script;
    script.replace(0, clone_line.size(), std::string("KESTREL='") + KESTREL_SOURCE_DIR + "'\n");
    const Outcome built = run("bash", {"-euc", "cd '" + dir.path() + "'\n" + script});
    ASSERT_EQ(built.status, 0) << built.out;
    EXPECT_TRUE(has(built.out, "100% tests passed, 0 tests failed out of 1")) << built.out;
}

// From an empty directory outside the tree to a passing test, by the
// documentation's own commands (KESTREL set to this clone), then the runner's
// transcript in that directory, byte for byte.
TEST(AppKit, TheDocumentedCommandsGoFromAnEmptyDirectoryToAPassingTest)
{
    TempDir dir;
    run_documented_project(dir, doc_block("docs/applications.md", "## Building your own application", "```sh"));
    if (HasFatalFailure())
        return;

    const std::string transcript = doc_block("docs/applications.md", "## Running an application as a test", "```");
    ASSERT_EQ(transcript.rfind("$ ", 0), 0u) << transcript;
    const std::size_t command_end = transcript.find('\n');
    const std::string command = transcript.substr(2, command_end - 2);
    const Outcome ran = run("bash", {"-euc", std::string("KESTREL='") + KESTREL_SOURCE_DIR + "'\ncd '" +
                                                 dir.file("hello") + "'\n" + command + " 2>&1"});
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(comparable(ran.out), comparable(transcript.substr(command_end + 1)));
}

// The console example as the documentation writes it: the same files as
// app/examples/console, and from an empty directory to a passing scenario test.
TEST(AppKit, TheDocumentedConsoleGoesFromAnEmptyDirectoryToAPassingScenarioTest)
{
    TempDir dir;
    run_documented_project(dir, doc_block("docs/applications.md", "## An interactive application: the console", "```sh"));
    if (HasFatalFailure())
        return;
    for (const char *name : {"CMakeLists.txt", "console.cpp", "console.scenario"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(dir.file(std::string("console/") + name)),
                  read_file(std::string(KESTREL_SOURCE_DIR) + "/app/examples/console/" + name))
            << "the documentation and the example agree";
    }
}

} // namespace
