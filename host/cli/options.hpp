// kestrel-board's command line: the settings it fills in and the parser
// (CLI11). An option is one line in options.cpp and, if it needs one, a field
// here or in BoardOptions.
#pragma once

#include "board.hpp"
#include "expect.hpp"
#include "line_faults.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kestrel::cli {

constexpr int EXIT_BOARD_FAULT = 1; // the board stopped on a fault, violation or power cut
constexpr int EXIT_USAGE = 2;       // bad options, unreadable files
constexpr int EXIT_LIMIT = 3;       // --max-instructions ran out

// Where the steps of a run with a result start.
enum class ExpectFrom { Default, Reset, Handoff }; // Default: at the hand-off with --app, else at reset

struct Settings {
    board::BoardOptions board;
    std::string firmware;           // --firmware: programmed into sectors 0 to 6
    bool firmware_beside = false;   // not given: the one built beside the program
    std::string app;                // --app: programmed at the application start
    std::string serial = "stdio";   // --serial backend; empty: output to stdout, no input
    std::optional<board::LineFaults> line_faults; // --line-faults
    bool no_wait = false;           // --no-wait: start without a client on a pty or socket
    std::string link;               // --link: a symbolic link to the pty
    std::uint64_t max_instructions = 0; // 0: no limit
    int gdb_port = -1;              // --gdb: -1 none
    bool gdb_wait = false;          // --gdb-wait
    unsigned fail_erase = 0, fail_program = 0, power_cut_at = 0; // 0: none
    double slow_erase = 1.0;        // --slow-erase: sector erases take this many times their modelled time
    runner::Expectations expect;    // the steps, --fail, --timeout: a run with a result
    ExpectFrom expect_from = ExpectFrom::Default; // --expect-from
    double wall_timeout = 0;        // --wall-timeout: 0 the default backstop
    bool semihosting = false;       // --semihosting
    std::string output;             // --output: a copy of the firmware's output
    std::string coverage;           // --coverage: the LCOV tracefile written at the end
    bool coverage_firmware = false; // --coverage-firmware: the bootloader's lines too
};

// Fills `s` from the command line. Returns nullopt to go on, or the exit
// status to end with: 0 after --help (printed on stdout), EXIT_USAGE after a
// usage error (said through `say`, one line and a hint).
std::optional<int> parse_command_line(int argc, char **argv, Settings &s,
                                      const std::function<void(const std::string &)> &say);
// Without --firmware the board boots what its flash file holds: when that is
// no bootloader (or there is no file), it boots the kestrel.elf built beside
// kestrel-board (../firmware/ from the program, or ../share/kestrel/ of an
// installed one; firmware_beside says so); without one either, says so with the usage
// on stderr and gives EXIT_USAGE.
std::optional<int> choose_firmware(Settings &s, const std::function<void(const std::string &)> &say);

} // namespace kestrel::cli
