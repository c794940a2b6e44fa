// kestrel-board: runs the bootloader image on the virtual LAUNCHXL2-RM57L
// board with SCI1 on this terminal, a pty or a Unix socket.
#include "board.hpp"
#include "flash_controller.hpp"
#include "serial.hpp"
#include "terminal_transfer.hpp"

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

using namespace kestrel::board;

namespace {

constexpr int EXIT_BOARD_FAULT = 1; // the board stopped on a fault, violation or power cut
constexpr int EXIT_USAGE = 2;       // bad options, unreadable files
constexpr int EXIT_LIMIT = 3;       // --max-instructions ran out
// 12 ms per 65536 idle polls: the autoboot window (9,437,184 polls, 144
// waits) takes about 2.5 s of wall time, a YMODEM byte timeout (4,718,592
// polls) about 1.2 s; the emulation itself adds a fraction of that.
constexpr unsigned DEFAULT_IDLE_WAIT_MS = 12;

Board *g_board = nullptr;
bool g_raw_terminal = false;

void on_signal(int)
{
    if (g_board)
        g_board->request_stop();
}

// Diagnostics on stderr; a raw terminal needs the carriage return.
void say(const std::string &text)
{
    const std::string line = "kestrel-board: " + text + (g_raw_terminal ? "\r\n" : "\n");
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, line.data(), line.size());
}

void usage(FILE *out)
{
    std::fprintf(out, R"(usage: kestrel-board [OPTIONS]
Runs the Kestrel bootloader on the virtual LAUNCHXL2-RM57L board.

Images and flash:
  --flash FILE          persistent 4 MiB flash image (created erased if absent;
                        default: a temporary one)
  --firmware FILE       program the bootloader's sectors 0 to 6 from an ELF file
                        (by load addresses) or a raw binary before reset
  --app FILE            program a raw application image at 0x00020020 before reset

Serial line (SCI1):
  --serial BACKEND      stdio (default), pty (prints "serial: /dev/pts/N" on
                        stderr), or unix:PATH (listens, one client at a time)
  --line paced|fast     paced (default): characters take their time on the line
                        at the programmed baud, unread ones are overrun;
                        fast: the next character is in RD as soon as it is read
  --idle-wait MS        wall time to wait for the peer per 65536 polls of an
                        empty receiver (default %u; 0 runs free)

Board state:
  --reset-cause CAUSE   poweron (default), debug, external, cpu, software,
                        watchdog, watchdog2, osc or none
  --gpio-a7 low|high    force-update pin GIOA[7] (default high: not pressed)
  --pll-lock ok|fail    whether the PLLs lock (default ok)
  --esm-group3 VALUE    ESM group-3 status at reset (default 0)
  --no-strict           accesses no model claims read 0 and ignore writes, with
                        a warning, instead of stopping the board
  --max-instructions N  stop after N instructions (exit status 3)

Flash faults (counted from the start, erase and program commands of the FSM):
  --fail-erase N        the Nth sector erase ends with error bits, erases nothing
  --fail-program N      the Nth programming command ends with error bits,
                        programs nothing
  --power-cut-at N      cut the power when the Nth erase or program command
                        starts: the board stops (exit status 1) and the flash
                        file keeps what the commands before it did

  -h, --help            this text

On stdio, C-a is the escape key: C-a C-x quits, C-a C-r resets the board
(external reset), C-a C-s sends a file with YMODEM (asks for its name; runs
sb --ymodem -k), C-a C-v receives one into this directory (rb --ymodem -y),
C-a C-h lists the commands, C-a C-a sends C-a.
Exit status: 0 quit or signal, 1 the board stopped on a fault, 2 bad usage,
3 instruction limit reached.
)",
                 DEFAULT_IDLE_WAIT_MS);
}

bool parse_u64(const char *text, std::uint64_t &value)
{
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-')
        return false;
    value = v;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    enum {
        OPT_FLASH = 256, OPT_FIRMWARE, OPT_APP, OPT_SERIAL, OPT_LINE, OPT_IDLE, OPT_CAUSE, OPT_A7, OPT_PLL,
        OPT_ESM, OPT_STRICT, OPT_NO_STRICT, OPT_MAX, OPT_FAIL_ERASE, OPT_FAIL_PROGRAM, OPT_POWER_CUT
    };
    static const option longopts[] = {
        {"flash", required_argument, nullptr, OPT_FLASH},
        {"firmware", required_argument, nullptr, OPT_FIRMWARE},
        {"app", required_argument, nullptr, OPT_APP},
        {"serial", required_argument, nullptr, OPT_SERIAL},
        {"line", required_argument, nullptr, OPT_LINE},
        {"idle-wait", required_argument, nullptr, OPT_IDLE},
        {"reset-cause", required_argument, nullptr, OPT_CAUSE},
        {"gpio-a7", required_argument, nullptr, OPT_A7},
        {"pll-lock", required_argument, nullptr, OPT_PLL},
        {"esm-group3", required_argument, nullptr, OPT_ESM},
        {"strict", no_argument, nullptr, OPT_STRICT},
        {"no-strict", no_argument, nullptr, OPT_NO_STRICT},
        {"max-instructions", required_argument, nullptr, OPT_MAX},
        {"fail-erase", required_argument, nullptr, OPT_FAIL_ERASE},
        {"fail-program", required_argument, nullptr, OPT_FAIL_PROGRAM},
        {"power-cut-at", required_argument, nullptr, OPT_POWER_CUT},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };

    BoardOptions opts;
    opts.idle_wait_ms = DEFAULT_IDLE_WAIT_MS;
    opts.warn = [](const std::string &w) { say("warning: " + w); };
    std::string firmware, app, serial = "stdio";
    std::optional<std::uint64_t> max_instructions;
    unsigned fail_erase = 0, fail_program = 0, power_cut_at = 0;
    auto bad = [](const std::string &what) {
        say(what);
        say("try --help");
        return EXIT_USAGE;
    };

    opterr = 0; // our own messages, in our own format
    int c;
    while ((c = getopt_long(argc, argv, ":h", longopts, nullptr)) != -1) {
        std::uint64_t n = 0;
        switch (c) {
        case OPT_FLASH: opts.flash_path = optarg; break;
        case OPT_FIRMWARE: firmware = optarg; break;
        case OPT_APP: app = optarg; break;
        case OPT_SERIAL: serial = optarg; break;
        case OPT_LINE:
            if (std::strcmp(optarg, "paced") == 0)
                opts.line = LineMode::Paced;
            else if (std::strcmp(optarg, "fast") == 0)
                opts.line = LineMode::Fast;
            else
                return bad(std::string("--line takes paced or fast, not '") + optarg + "'");
            break;
        case OPT_IDLE:
            if (!parse_u64(optarg, n) || n > 10000)
                return bad(std::string("--idle-wait takes milliseconds from 0 to 10000, not '") + optarg + "'");
            opts.idle_wait_ms = static_cast<unsigned>(n);
            break;
        case OPT_CAUSE: {
            const auto cause = parse_reset_cause(optarg);
            if (!cause)
                return bad(std::string("unknown reset cause '") + optarg + "'");
            opts.reset_cause = *cause;
            break;
        }
        case OPT_A7:
            if (std::strcmp(optarg, "low") == 0 || std::strcmp(optarg, "high") == 0)
                opts.gpio_a7_high = std::strcmp(optarg, "high") == 0;
            else
                return bad(std::string("--gpio-a7 takes low or high, not '") + optarg + "'");
            break;
        case OPT_PLL:
            if (std::strcmp(optarg, "ok") == 0 || std::strcmp(optarg, "fail") == 0)
                opts.pll_lock = std::strcmp(optarg, "ok") == 0;
            else
                return bad(std::string("--pll-lock takes ok or fail, not '") + optarg + "'");
            break;
        case OPT_ESM:
            if (!parse_u64(optarg, n) || n > 0xFFFFFFFFu)
                return bad(std::string("--esm-group3 takes a 32-bit value, not '") + optarg + "'");
            opts.esm_group3 = static_cast<std::uint32_t>(n);
            break;
        case OPT_STRICT: opts.strict = true; break;
        case OPT_NO_STRICT: opts.strict = false; break;
        case OPT_MAX:
            if (!parse_u64(optarg, n) || n == 0)
                return bad(std::string("--max-instructions takes a positive count, not '") + optarg + "'");
            max_instructions = n;
            break;
        case OPT_FAIL_ERASE:
        case OPT_FAIL_PROGRAM:
        case OPT_POWER_CUT:
            if (!parse_u64(optarg, n) || n == 0 || n > std::numeric_limits<unsigned>::max())
                return bad(std::string(c == OPT_FAIL_ERASE     ? "--fail-erase"
                                       : c == OPT_FAIL_PROGRAM ? "--fail-program"
                                                               : "--power-cut-at") +
                           " takes a positive count, not '" + optarg + "'");
            (c == OPT_FAIL_ERASE ? fail_erase : c == OPT_FAIL_PROGRAM ? fail_program : power_cut_at) =
                static_cast<unsigned>(n);
            break;
        case 'h': usage(stdout); return 0;
        case ':': return bad(std::string("option '") + argv[optind - 1] + "' needs a value");
        default: return bad(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (optind < argc)
        return bad(std::string("unexpected argument '") + argv[optind] + "'");

    std::unique_ptr<Board> board;
    try {
        board = std::make_unique<Board>(opts);
        if (!firmware.empty())
            board->load_firmware(firmware);
        if (!app.empty())
            board->load_app(app);
        board->reset();
        if (fail_erase != 0)
            board->flash_controller().fail_nth(FlashOpKind::Erase, fail_erase);
        if (fail_program != 0)
            board->flash_controller().fail_nth(FlashOpKind::Program, fail_program);
        if (power_cut_at != 0)
            board->flash_controller().cut_power_at(power_cut_at);
    } catch (const std::exception &e) {
        say(e.what());
        return EXIT_USAGE;
    }

    g_board = board.get();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) {
        say(std::string("sigaction: ") + std::strerror(errno));
        return EXIT_USAGE;
    }
    signal(SIGPIPE, SIG_IGN); // a peer that leaves shows as a write error

    try {
        std::unique_ptr<SerialBackend> backend = make_serial_backend(serial);
        if (auto *stdio = dynamic_cast<StdioSerial *>(backend.get())) {
            g_raw_terminal = stdio->is_terminal();
            Console &con = stdio->console();
            Board *b = board.get();
            con.bind(0x18, "quit", [b] { b->request_stop(); });
            con.bind(0x12, "reset the board (external reset)", [b] { b->request_reset(ResetCause::External); });
            con.bind(0x08, "list the commands", [&con] {
                const std::string text = "\r\n" + con.help();
                [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text.data(), text.size());
            });
            // YMODEM with lrzsz on the line, as picocom's C-a C-s and C-a C-r do.
            backend.release();
            auto transfer = std::make_unique<TerminalTransfer>(std::unique_ptr<StdioSerial>(stdio));
            TerminalTransfer *t = transfer.get();
            con.bind(0x13, "send a file with YMODEM (sb --ymodem -k FILE)", [t] { t->send_file(); });
            con.bind(0x16, "receive a file with YMODEM (rb --ymodem -y) into this directory",
                     [t] { t->receive_file(); });
            backend = std::move(transfer);
        }
        if (auto *pty = dynamic_cast<PtySerial *>(backend.get())) {
            const std::string line = "serial: " + pty->slave_path() + "\n";
            [[maybe_unused]] ssize_t n = write(STDERR_FILENO, line.data(), line.size());
        }
        board->attach_serial(std::move(backend));
    } catch (const std::exception &e) {
        say(e.what());
        return EXIT_USAGE;
    }

    Limits limits;
    limits.instructions = max_instructions.value_or(std::numeric_limits<std::uint64_t>::max());
    limits.wall = std::chrono::hours(24 * 365 * 100);
    RunResult r{StopReason::Fault, 0, {}};
    try {
        r = board->run(limits);
    } catch (const std::exception &e) {
        r = RunResult{StopReason::Fault, 0, e.what()};
    }
    board->attach_serial(nullptr); // restores the terminal before the last words
    g_raw_terminal = false;
    g_board = nullptr;

    switch (r.reason) {
    case StopReason::Stopped: return 0;
    case StopReason::Budget:
        say("stopped after " + std::to_string(r.instructions) + " instructions (--max-instructions)");
        return EXIT_LIMIT;
    default:
        say(std::string(to_string(r.reason)) + (r.message.empty() ? "" : ": " + r.message) + " (after " +
            std::to_string(board->instructions()) + " instructions)");
        return EXIT_BOARD_FAULT;
    }
}
