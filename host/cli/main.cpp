// kestrel-board: runs the bootloader image on the virtual LAUNCHXL2-RM57L
// board with SCI1 on this terminal, a pty or a Unix socket.
#include "board.hpp"
#include "board_target.hpp"
#include "coverage.hpp"
#include "flash_controller.hpp"
#include "gdb_server.hpp"
#include "line_faults.hpp"
#include "options.hpp"
#include "runner.hpp"
#include "running_boards.hpp"
#include "serial.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kestrel::board;
using namespace kestrel::cli;

namespace {

Board *g_board = nullptr;
kestrel::gdb::GdbServer *g_gdb = nullptr;
bool g_raw_terminal = false;

void on_signal(int)
{
    if (g_board)
        g_board->machine().stops().request_stop();
    if (g_gdb)
        g_gdb->request_quit();
}

// `text` on stderr as it is (unbuffered, so it keeps its place among the line's output).
void tell(const std::string &text) { [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text.data(), text.size()); }

// Diagnostics on stderr; a raw terminal needs the carriage return.
void say(const std::string &text) { tell("kestrel-board: " + text + (g_raw_terminal ? "\r\n" : "\n")); }

// The board under the gdb server; the board's result of the stop that ended
// the session (Stopped when gdb killed it or on a signal).
RunResult run_under_gdb(kestrel::gdb::GdbServer &server, kestrel::gdb::BoardTarget &target, bool wait)
{
    const kestrel::gdb::StopInfo end = server.run(wait);
    RunResult r = end.stop == kestrel::gdb::Stop::Quit ? RunResult{StopReason::Stopped, 0, {}} : target.last();
    r.instructions = target.used();
    return r;
}

// The exit status for how the run ended, after the last words on stderr.
int exit_status(Runner &runner, const RunResult &r, Board &board)
{
    if (const int status = runner.finish(r); status >= 0)
        return status;
    switch (r.reason) {
    case StopReason::Stopped: return 0;
    case StopReason::Budget:
        say("stopped after " + std::to_string(r.instructions) + " instructions (--max-instructions)");
        return EXIT_LIMIT;
    default:
        say(std::string(to_string(r.reason)) + (r.message.empty() ? "" : ": " + r.message) + " (after " +
            std::to_string(board.machine().clock().now()) + " instructions)");
        return EXIT_BOARD_FAULT;
    }
}

} // namespace

int main(int argc, char **argv)
{
    Settings s;
    if (const auto status = parse_command_line(argc, argv, s, say))
        return *status;
    s.board.warn = [](const std::string &w) { say("warning: " + w); };
    s.board.kept_output = 0; // the output goes to the line; nothing here reads it back
    s.board.flash_log = false;

    std::unique_ptr<Board> board;
    std::unique_ptr<Runner> runner;
    std::unique_ptr<CoverageRun> coverage;
    try {
        if (const auto status = choose_firmware(s, say))
            return *status;
        // Every image is read and checked before the flash file is touched.
        std::optional<ElfImage> firmware;
        if (!s.firmware.empty()) {
            firmware = ElfImage::load(s.firmware);
            if (!Images::begins_with_vector_table(Images::bootloader_sectors(*firmware)))
                throw std::runtime_error(s.firmware +
                                         ": not a bootloader image (it does not begin with a vector table of branches)");
        }
        std::vector<std::uint8_t> app;
        if (!s.app.empty())
            app = load_application_image(s.app);
        if (!s.coverage.empty())
            coverage = std::make_unique<CoverageRun>(s);
        board = std::make_unique<Board>(s.board);
        if (firmware)
            board->images().load_firmware(std::move(*firmware));
        if (!app.empty()) {
            board->images().load_app_symbols(s.app);
            board->images().load_app(app);
            board->images().write_status_block(static_cast<std::uint32_t>(app.size())); // as a download leaves it
        }
        board->machine().reset();
        if (s.firmware_beside)
            say("--firmware not given: booting " + s.firmware);
        runner = std::make_unique<Runner>(s, *board, say);
        if (coverage)
            coverage->count(board->machine());
        if (s.fail_erase != 0)
            board->flash_controller().fail_nth(FlashOpKind::Erase, s.fail_erase);
        if (s.fail_program != 0)
            board->flash_controller().fail_nth(FlashOpKind::Program, s.fail_program);
        if (s.slow_erase != 1.0)
            board->flash_controller().slow_erase(s.slow_erase);
        if (s.power_cut_at != 0)
            board->flash_controller().cut_power_at(s.power_cut_at);
    } catch (const std::exception &e) {
        say(e.what());
        return EXIT_USAGE;
    }

    g_board = board.get();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0 ||
        sigaction(SIGHUP, &sa, nullptr) != 0) {
        say(std::string("sigaction: ") + std::strerror(errno));
        return EXIT_USAGE;
    }
    signal(SIGPIPE, SIG_IGN); // a peer that leaves shows as a write error

    SerialBackend *line = nullptr;
    std::unique_ptr<kestrel::announce::Announcement> announced; // for kestrel-load ports, while the board runs
    try {
        std::unique_ptr<SerialBackend> backend =
            s.serial.empty() ? Runner::output_only() : make_serial_backend(s.serial, s.link);
        if (s.line_faults)
            backend = std::make_unique<FaultyLine>(std::move(backend), *s.line_faults);
        g_raw_terminal = backend->is_terminal();
        if (Console *con = backend->console()) {
            Board *b = board.get();
            con->bind(0x18, "quit", [b] { b->machine().stops().request_stop(); });
            con->bind(0x12, "reset the board (external reset)",
                      [b] { b->machine().stops().request_reset(ResetCause::External); });
            con->bind(0x08, "list the commands", [con] { tell("\r\n" + con->help()); });
        }
        if (const std::string where = backend->announcement(); !where.empty()) {
            try { // before the line that tells where to connect: whoever reads it finds the board listed
                const std::string flash =
                    s.board.flash_path.empty() ? "" : std::filesystem::absolute(s.board.flash_path).string();
                announced = std::make_unique<kestrel::announce::Announcement>(backend->describe(), flash);
            } catch (const std::exception &e) {
                say(std::string("warning: kestrel-load ports will not list this board: ") + e.what());
            }
            tell(where + "\n");
        }
        line = backend.get();
        board->line().attach(std::move(backend));
    } catch (const std::exception &e) {
        say(e.what());
        return EXIT_USAGE;
    }

    Limits limits;
    limits.instructions = s.max_instructions != 0 ? s.max_instructions : std::numeric_limits<std::uint64_t>::max();
    limits.wall = std::chrono::hours(24 * 365 * 100);
    runner->limit(limits);
    // The gdb server listens before the line waits for its client: either may come first.
    std::unique_ptr<kestrel::gdb::BoardTarget> target;
    std::unique_ptr<kestrel::gdb::GdbServer> gdb;
    if (s.gdb_port >= 0) {
        try {
            target = std::make_unique<kestrel::gdb::BoardTarget>(*board, limits);
            if (runner->active())
                target->set_outcome([r = runner.get()] { return r->decided(); });
            gdb = std::make_unique<kestrel::gdb::GdbServer>(*target, static_cast<std::uint16_t>(s.gdb_port));
        } catch (const std::exception &e) {
            board->line().attach(nullptr);
            g_raw_terminal = false;
            say(e.what());
            return EXIT_USAGE;
        }
        tell("gdb: 127.0.0.1:" + std::to_string(gdb->port()) + (g_raw_terminal ? "\r\n" : "\n"));
        g_gdb = gdb.get();
    }
    RunResult r{StopReason::Fault, 0, {}};
    try {
        // On a pty or socket the prompt and the autoboot window are for a
        // client: the firmware starts when one has connected.
        if (!s.no_wait && !line->wait_for_peer())
            r = RunResult{StopReason::Stopped, 0, {}}; // a signal while waiting
        else if (gdb)
            r = run_under_gdb(*gdb, *target, s.gdb_wait);
        else
            r = board->machine().run(limits);
    } catch (const std::exception &e) {
        r = RunResult{StopReason::Fault, 0, e.what()};
    }
    board->line().attach(nullptr); // restores the terminal before the last words
    g_raw_terminal = false;
    g_board = nullptr;
    g_gdb = nullptr;

    // What ran until the end, however the run ended.
    bool covered = true;
    if (coverage) {
        try {
            coverage->write();
        } catch (const std::exception &e) {
            say(std::string("coverage: ") + e.what());
            covered = false;
        }
    }
    const int status = exit_status(*runner, r, *board);
    return status == 0 && !covered ? EXIT_USAGE : status;
}
