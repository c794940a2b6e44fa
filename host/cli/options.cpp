// kestrel-board's options, on CLI11: one line each, in the groups --help
// shows, with the checks that give a usage error (exit status 2).
#include "options.hpp"

#include "serial.hpp"
#include "version.hpp"

#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <utility>
#include <vector>

namespace kestrel::cli {

namespace {

using board::LineMode;

// Turns the command line into a filled Settings, or into an exit status when the program should
// end at once. The options are registered with CLI11, which stores their values in the settings
// while parsing; combinations that no single option can judge are checked afterwards. The choice
// of a firmware comes last, because it needs the parsed firmware and flash paths, and it may fill
// in the firmware path itself. An empty optional from either public function means carry on.
const char *const IMAGES = "Images and flash";
const char *const SERIAL = "Serial line (SCI1)";
const char *const STATE = "Board state";
const char *const DEBUG = "Debugging";
const char *const RUN = "Runs with a result (CI)";
const char *const COVERAGE = "Coverage (LCOV)";
const char *const FAULTS = "Flash faults (counted from the start, erase and program commands of the FSM)";

// The raw string keeps its line breaks, and it ends with a colon and a newline because describe()
// appends the runner's exit status text directly after it.
const char *const FOOTER = R"(On stdio, C-a is the escape key: C-a C-x quits, C-a C-r resets the board
(external reset), C-a C-s sends a file with YMODEM (asks for its name; runs
sb --ymodem -k), C-a C-v receives one into this directory (rb --ymodem -y),
C-a C-h lists the commands, C-a C-a sends C-a.
Exit status: 0 quit or signal, 1 the board stopped on a fault, 2 bad usage,
3 instruction limit reached. A run with a result (any step, --fail or
--timeout) runs its steps in order, from the application's first instruction
when --app is given (--expect-from), takes no other input (unless --serial is
given), runs unpaced (unless --idle-ratio or --realtime is given), ends after
10 emulated seconds unless --timeout says otherwise, and ends with:
)";
const char *const SEMIHOSTING_FOOTER = R"(
With --semihosting, SYS_EXIT ends the board with the application's code.)";

// Numbers are decimal, 0x hex or 0 octal; CLI11 would read "-1" as the
// largest unsigned value.
const CLI::Validator NOT_NEGATIVE(
    [](std::string &text) { return text.rfind('-', 0) == 0 ? std::string("takes no negative number") : std::string(); },
    "");

// CLI11 takes an empty string from a validator as acceptance and any other text as the error
// message.
const CLI::Validator SERIAL_BACKEND(
    [](std::string &text) {
        return board::is_serial_backend(text) ? std::string()
                                              : "unknown serial backend '" + text + "' (stdio, pty or unix:PATH)";
    },
    "");

// Parses only to see whether it throws and drops the result; the callback of --line-faults parses
// the text again to store it.
const CLI::Validator LINE_FAULTS(
    [](std::string &text) {
        try {
            board::parse_line_faults(text);
            return std::string();
        } catch (const std::invalid_argument &e) {
            return std::string(e.what());
        }
    },
    "");

// An option taking one of a few words, each standing for a value.
template <class T>
CLI::Option *add_choice(CLI::App &app, const std::string &name, T &into, std::vector<std::pair<std::string, T>> words,
                        const std::string &help)
{
    // For the words low and high, list becomes "low or high" for the error message and type
    // becomes "low|high" for the help; three words would be listed as "a, b or c".
    std::string list, type;
    for (std::size_t i = 0; i < words.size(); ++i) {
        list += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i].first;
        type += (i == 0 ? "" : "|") + words[i].first;
    }
    // CLI11 calls the lambda during parsing, after this function has returned. The words, the name
    // and the list are therefore copied into it, while into is held by reference and must still
    // exist then.
    return app
        .add_option_function<std::string>(
            name,
            [&into, words, name, list](const std::string &text) {
                for (const auto &[word, value] : words)
                    if (word == text) {
                        into = value;
                        return;
                    }
                throw CLI::ValidationError(name + " takes " + list + ", not '" + text + "'");
            },
            help)
        ->type_name(type);
}

// A number from `min` to `max`.
template <class T>
CLI::Option *add_number(CLI::App &app, const std::string &name, T &into, T min, T max, const std::string &help)
{
    // The empty description keeps the range out of the type name that the help shows beside the
    // option.
    return app.add_option(name, into, help)
        ->check(NOT_NEGATIVE)
        ->check(CLI::Range(min, max, "N").description(""))
        ->type_name("N");
}

// A count from 1 up.
template <class T>
CLI::Option *add_count(CLI::App &app, const std::string &name, T &into, const std::string &help)
{
    // Zero is refused, so a field holding 0 can stand for an option that was not given, which is
    // how main() reads these counts. T is named explicitly because the literal 1 would be deduced
    // as int and clash with a field of another type.
    return add_number<T>(app, name, into, 1, std::numeric_limits<T>::max(), help);
}

std::string ratio_text()
{
    char buf[32];
    // %g drops trailing zeros, so a ratio of 0.5 reads "0.5" in the help, where std::to_string
    // would give "0.500000".
    std::snprintf(buf, sizeof buf, "%g", board::DEFAULT_IDLE_RATIO);
    return buf;
}

void add_options(CLI::App &app, Settings &s)
{
    // The options hold references into s, so s must outlive the parse. A field whose option is
    // absent keeps the value it had before.
    board::BoardOptions &b = s.board;

    app.add_option("--flash", b.flash_path, "persistent 4 MiB flash image (created erased if absent; default: a temporary one)")->type_name("FILE")->group(IMAGES);
    app.add_option("--firmware", s.firmware, "program the bootloader's sectors 0 to 6 from an ELF file (by load addresses) or a raw binary, which must begin with the vector table, before reset (default, when the flash file does not boot: the kestrel.elf built beside kestrel-board)")->type_name("FILE")->group(IMAGES);
    app.add_option("--app", s.app, "program an application image at 0x00020020 before reset, with the status block a download writes: a raw binary, an ELF file (by load addresses) or an Intel HEX or S-record file, inside the application region")->type_name("FILE")->group(IMAGES);

    app.add_option("--serial", s.serial, "stdio (default), pty (prints \"serial: /dev/pts/N\" on stderr), or unix:PATH (listens, one client at a time); with pty and unix the firmware starts when the first client connects")->type_name("BACKEND")->check(SERIAL_BACKEND)->group(SERIAL);
    app.add_option("--link", s.link, "with --serial pty: keep a symbolic link at PATH to the pty (as socat's link=), removed when the board ends")->type_name("PATH")->group(SERIAL);
    app.add_option_function<std::string>("--line-faults", [&s](const std::string &faults) { s.line_faults = board::parse_line_faults(faults); }, std::string("a bad line on purpose, between the board and its backend: ") + board::LINE_FAULTS_SYNTAX + "; the same seed gives the same faults")->type_name("FAULTS")->check(LINE_FAULTS)->group(SERIAL);
    app.add_flag("--no-wait", s.no_wait, "start at once, without waiting for a client on pty or unix:PATH")->group(SERIAL);
    add_choice(app, "--line", b.line, {{"paced", LineMode::Paced}, {"fast", LineMode::Fast}}, "paced (default): characters take their time on the line at the programmed baud, unread ones are overrun; fast: the next character is in RD as soon as it is read")->group(SERIAL);
    // The bounds are written as doubles because T is deduced from the field and from both bounds,
    // which must agree; a plain 0 would not compile. The u suffixes of --esm-group3 are there for
    // the same reason.
    add_number(app, "--idle-ratio", b.idle_ratio, 0.0, 1000.0, "emulated seconds per wall second while the firmware polls an empty line and a person may be the peer (default " + ratio_text() + ": an autoboot window of about 2.5 s, a YMODEM byte timeout of about 1.25 s; after a program's burst real time; 0 runs free)")->type_name("R")->group(SERIAL);
    app.add_flag("--realtime", b.realtime, "the emulated clock never runs ahead of the wall clock (the board sleeps): the device's own pace; waits for the peer still last at least what --idle-ratio gives")->group(SERIAL);
    // The flag switches a setting off, so it needs a callback; add_flag on the field would store
    // true.
    app.add_flag_callback("--no-fast-forward", [&b] { b.fast_forward = false; }, "execute every pass of polling loops instead of skipping those whose outcome is known (slower, the same result)")->group(STATE);

    // Checks and stores in one step. ValidationError derives from ParseError, so
    // parse_command_line reports a bad cause like any other usage error.
    app.add_option_function<std::string>("--reset-cause", [&b](const std::string &text) {
        const auto cause = board::parse_reset_cause(text);
        if (!cause)
            throw CLI::ValidationError("unknown reset cause '" + text + "' (poweron, debug, external, cpu, software, watchdog, watchdog2, osc or none)");
        b.reset_cause = *cause;
    }, "poweron (default), debug, external, cpu, software, watchdog, watchdog2, osc or none")->type_name("CAUSE")->group(STATE);
    add_choice(app, "--gpio-a7", b.gpio_a7_high, {{"low", false}, {"high", true}}, "force-update pin GIOA[7] (default high: not pressed)")->group(STATE);
    add_choice(app, "--pll-lock", b.pll_lock, {{"ok", true}, {"fail", false}}, "whether the PLLs lock (default ok)")->group(STATE);
    add_number(app, "--esm-group3", b.esm_group3, 0u, 0xFFFFFFFFu, "ESM group-3 status at reset (default 0)")->type_name("VALUE")->group(STATE);
    app.add_flag_callback("--no-strict", [&b] { b.strict = false; }, "accesses no model claims read 0 and ignore writes, with a warning, instead of stopping the board")->group(STATE);
    app.add_flag_callback("--strict", [&b] { b.strict = true; }, "stop the board on such an access (default)")->group(STATE);
    add_count(app, "--max-instructions", s.max_instructions, "stop after N instructions (exit status 3)")->group(STATE);

    // No negative port gets through, so a negative gdb_port can only mean that the option was not
    // given; main() and the --gdb-wait check rely on that.
    add_number(app, "--gdb", s.gdb_port, 0, 65535, "serve gdb's remote protocol on 127.0.0.1:PORT (0: a free port; prints \"gdb: 127.0.0.1:PORT\" on stderr)")->type_name("PORT")->group(DEBUG);
    app.add_flag("--gdb-wait", s.gdb_wait, "with --gdb: hold the board at the reset vector until gdb attaches")->group(DEBUG);

    // The runner registers its own options here and fills s.expect, whose any() later selects the
    // defaults of a run with a result.
    runner::add_options(app, s.expect, "end the run after SECONDS of emulated time (exit status 3; default 10): the same on every machine", RUN);
    add_choice(app, "--expect-from", s.expect_from, {{"handoff", ExpectFrom::Handoff}, {"reset", ExpectFrom::Reset}}, "where the steps start: handoff, the application's first instruction at 0x00020020 (default with --app), or reset, the bootloader's own output (default without --app)")->group(RUN);
    app.add_option("--wall-timeout", s.wall_timeout, "wall-clock backstop of a run with a result (default 60 s plus 10 per emulated second of the time limit; none with --gdb)")->type_name("SECONDS")->check(CLI::Range(0.001, 1e6).description(""))->group(RUN);
    app.add_flag("--semihosting", s.semihosting, "serve ARM semihosting (SVC 0x123456, Thumb SVC 0xAB): writes to stdout and stderr, clock, SYS_EXIT ending the board with the application's exit code")->group(RUN);
    app.add_option("--output", s.output, "also write the firmware's output to FILE")->type_name("FILE")->group(RUN);

    app.add_option("--coverage", s.coverage, "at the end of the run, write an LCOV tracefile of the source lines it executed to FILE: those of the --app ELF file (built with -g) and, with --coverage-firmware, of the bootloader")->type_name("FILE")->group(COVERAGE);
    app.add_flag("--coverage-firmware", s.coverage_firmware, "with --coverage: also the bootloader's lines, from the --firmware ELF file (or the one built beside the board)")->group(COVERAGE);

    add_count(app, "--fail-erase", s.fail_erase, "the Nth sector erase ends with error bits, erases nothing")->group(FAULTS);
    add_count(app, "--fail-program", s.fail_program, "the Nth programming command ends with error bits, programs nothing")->group(FAULTS);
    // A factor of 3 turns the 84 ms erase of a 128 KiB sector into 252 ms. At 1.0 main() leaves
    // the flash controller alone.
    add_number(app, "--slow-erase", s.slow_erase, 1.0, 100.0, "sector erases take FACTOR times their modelled time (a 128 KiB sector 84 ms; a device near its worst case erases several times slower)")->type_name("FACTOR")->group(FAULTS);
    add_count(app, "--power-cut-at", s.power_cut_at, "cut the power when the Nth erase or program command starts: the board stops (exit status 1) and the flash file keeps what the commands before it did")->group(FAULTS);
}

// Breaks each option's description into lines that fit 80 columns beside
// the option column, so that an option's text can be written as one line.
void wrap_descriptions(CLI::App &app, std::size_t column)
{
    // A column of 26 leaves 54 characters for the text. The column must stay below 80, as the
    // unsigned subtraction would otherwise wrap to a huge width.
    const std::size_t width = 80 - column;
    for (CLI::Option *opt : app.get_options()) {
        const std::string text = opt->get_description();
        std::string out, line;
        std::size_t start = 0;
        while (start < text.size()) {
            // The last word has no space after it, so it runs to the end of the text; start then
            // becomes one more than the size, which ends the loop.
            std::size_t end = text.find(' ', start);
            if (end == std::string::npos)
                end = text.size();
            const std::string word = text.substr(start, end - start);
            // The 1 counts the joining space: at width 54, a line of 50 characters still takes a
            // word of 3 but not one of 4. A word longer than the width gets a line of its own,
            // because an empty line is not broken.
            if (!line.empty() && line.size() + 1 + word.size() > width) {
                out += line + "\n";
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
            start = end + 1;
        }
        // The last line is still in line, not in out, and gets no newline.
        opt->description(out + line);
    }
}

// Without --firmware the board boots what its flash file holds, so there must
// be one that begins with a vector table. A file of another size or kind is
// left to the board, which names what is wrong with it.
bool flash_can_boot(const std::string &path)
{
    struct stat st {};
    // A missing flash file would be created erased, so it counts as holding nothing to boot.
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(board::MemoryMap::FLASH_SIZE))
        return true;
    std::vector<std::uint8_t> vectors(32);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(vectors.data()), static_cast<std::streamsize>(vectors.size()));
    // A file that cannot be opened or read leaves the stream in a failed state, so the answer is
    // false and choose_firmware goes on to look for an ELF file near the program.
    return in.good() && board::Images::begins_with_vector_table(vectors);
}


// The program's options on `app`, filling `s`, and its help text.
void describe(CLI::App &app, Settings &s)
{
    app.get_formatter()->label("Usage", "usage");
    // The formatter and wrap_descriptions must use the same column, or the wrapped lines would not
    // fit beside the option names.
    constexpr std::size_t COLUMN = 26;
    app.get_formatter()->column_width(COLUMN);
    app.set_help_flag("-h,--help", "this text");
    app.set_version_flag("--version", version_text("kestrel-board"), "show the version and the git revision");
    app.footer(std::string(FOOTER) + runner::EXIT_STATUS_HELP + SEMIHOSTING_FOOTER + "\n" + runner::SCENARIO_HELP);
    add_options(app, s);
    // Must follow the registration of the options, since it rewrites only the descriptions that
    // exist by now, those of the help and version flags included.
    wrap_descriptions(app, COLUMN);
}

const char *const DESCRIPTION = "Runs the Kestrel bootloader on the virtual LAUNCHXL2-RM57L board.";

} // namespace

std::optional<int> parse_command_line(int argc, char **argv, Settings &s,
                                      const std::function<void(const std::string &)> &say)
{
    // Set before parsing, so that --idle-ratio can replace it.
    s.board.idle_ratio = board::DEFAULT_IDLE_RATIO;
    s.board.pacing = board::Pacing::ByPeer; // the slow ratio while a person may be the peer
    // Kept until the end of the function: app.count() tells an option that was typed from a field
    // that merely holds its default, so an explicit --idle-ratio or --serial survives the
    // adjustments for a run with a result.
    CLI::App app(DESCRIPTION, "kestrel-board");
    describe(app, s);
    try {
        // Help and version requests arrive as exceptions too, and their types derive from
        // ParseError, so the general handler has to stay last or it would report them as usage
        // errors.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion &e) {
        // CLI11 delivers the version text as the message of the exception.
        std::printf("%s\n", e.what());
        return 0;
    } catch (const CLI::ParseError &e) {
        say(e.what());
        say("try --help");
        return EXIT_USAGE;
    }
    // The runner's steps carry the reset cause as plain text. Checking it here makes a misspelled
    // one a usage error before any board is built; a step without a cause is accepted.
    for (const runner::Step &step : s.expect.steps)
        if (step.kind == runner::Step::Kind::Reset && !step.text.empty() && !board::parse_reset_cause(step.text)) {
            say(step.as_given + ": unknown reset cause '" + step.text +
                "' (poweron, debug, external, cpu, software, watchdog, watchdog2, osc or none)");
            say("try --help");
            return EXIT_USAGE;
        }
    // A run with a result has no person to wait for: idle waits cost no
    // wall time, unless pacing is asked for.
    if (s.expect.any() && app.count("--idle-ratio") == 0)
        s.board.idle_ratio = 0;
    // Nor input: nothing from outside changes what it does, unless a line is asked for.
    if (s.expect.any() && app.count("--serial") == 0)
        s.serial.clear();
    if (s.gdb_wait && s.gdb_port < 0) {
        say("--gdb-wait needs --gdb PORT");
        say("try --help");
        return EXIT_USAGE;
    }
    // The first message is for --coverage-firmware without a file to write, the second for a file
    // with no program to cover. --coverage FILE with --app gives nullptr. A missing --firmware is
    // no error yet, since choose_firmware may still find one; if the path stays empty, the
    // CoverageRun constructor throws.
    const char *coverage_error = s.coverage_firmware && s.coverage.empty() ? "--coverage-firmware needs --coverage FILE"
                                 : !s.coverage.empty() && s.app.empty() && !s.coverage_firmware
                                     ? "--coverage needs --app ELF (or --coverage-firmware)"
                                     : nullptr;
    if (coverage_error != nullptr) {
        say(coverage_error);
        say("try --help");
        return EXIT_USAGE;
    }
    // Only the exact word pty passes, so --link without any --serial is refused as well.
    if (!s.link.empty() && s.serial != "pty") {
        say("--link needs --serial pty");
        say("try --help");
        return EXIT_USAGE;
    }
    return std::nullopt;
}

namespace {

// The directory of this program, from /proc (empty when it cannot be told).
std::string program_directory()
{
    std::vector<char> path(4096);
    // readlink adds no terminating zero and returns the length, so the string below is built from
    // pointer and count.
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0)
        return "";
    std::string p(path.data(), static_cast<std::size_t>(n));
    // /opt/k/bin/kestrel-board gives /opt/k/bin. A program directly in the root directory gives an
    // empty string, which the caller treats like an unknown directory.
    return p.substr(0, p.rfind('/'));
}

} // namespace

std::optional<int> choose_firmware(Settings &s, const std::function<void(const std::string &)> &say)
{
    // A given --firmware wins without a look at the flash file. A flash file that can boot leaves
    // s.firmware empty, and main() then loads no firmware image.
    if (!s.firmware.empty() || flash_can_boot(s.board.flash_path))
        return std::nullopt;
    if (const std::string dir = program_directory(); !dir.empty()) {
        for (const char *beside : {"/../firmware/kestrel.elf", "/../share/kestrel/kestrel.elf"}) {
            // realpath both tests that the file exists and removes the "..": from /opt/k/bin the
            // second candidate becomes /opt/k/share/kestrel/kestrel.elf. The first one found is
            // used.
            char *real = realpath((dir + beside).c_str(), nullptr);
            if (real == nullptr)
                continue;
            s.firmware = real;
            // Makes main() tell the user which file it boots, as nobody named it.
            s.firmware_beside = true;
            // realpath allocated the buffer with malloc; s.firmware already holds its own copy of
            // the text.
            std::free(real);
            return std::nullopt;
        }
    }
    say(s.board.flash_path.empty() ? "nothing to boot: give --firmware FILE"
                                   : "nothing to boot: " + s.board.flash_path + " holds no bootloader; give --firmware FILE");
    // This second app is never parsed and exists only to produce the help text. The options need
    // fields to refer to, and scratch provides them without touching s.
    Settings scratch;
    CLI::App app(DESCRIPTION, "kestrel-board");
    describe(app, scratch);
    // Goes to stderr because it belongs to an error here, while a requested --help goes to stdout.
    std::fputs(app.help().c_str(), stderr);
    return EXIT_USAGE;
}

} // namespace kestrel::cli
