// The runner: the output watched as it comes, the steps done between slices
// at emulated times that do not depend on the machine, the run stopped in
// front of the next block once its outcome is known, and the outcome as an
// exit status.
#include "runner.hpp"

#include "core_interrupts.hpp"
#include "engine_regs.hpp"
#include "gio.hpp"
#include "hex_text.hpp"
#include "options.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestrel::cli {

using namespace kestrel::board;
using runner::Step;

namespace {

// Writes everything to `fd`, waiting as long as it takes.
void write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the reader is gone: nothing to keep the output for
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The line's host side with no peer but stdout: nothing is ever received.
class OutputOnly : public SerialBackend {
public:
    bool can_receive(int timeout_ms) override
    {
        // Paced waits (--realtime, --idle-ratio) sleep here, a stop request ends them.
        pollfd p{wake_fd_, POLLIN, 0};
        if (timeout_ms > 0)
            poll(&p, wake_fd_ >= 0 ? 1 : 0, timeout_ms);
        return false;
    }
    std::size_t receive(std::uint8_t *, std::size_t) override { return 0; }
    void write(const std::uint8_t *data, std::size_t n) override
    {
        write_all(STDOUT_FILENO, std::string_view(reinterpret_cast<const char *>(data), n));
    }
    std::string describe() const override { return "stdout"; }
};

std::string seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

std::uint64_t cycles(double seconds) { return static_cast<std::uint64_t>(seconds * static_cast<double>(HCLK_HZ)); }

// The process's exit status for the application's exit code: its low 8
// bits, as a shell sees exit(code) (-1 gives 255), except that a failure
// never reads as success (256 gives 1).
int exit_status_of(int code)
{
    const int low = code & 0xFF;
    return code != 0 && low == 0 ? 1 : low;
}

// B . (ARM) and B . (Thumb): a branch to itself.
constexpr std::uint32_t ARM_BRANCH_TO_SELF = 0xEAFFFFFEu;
constexpr std::uint32_t THUMB_BRANCH_TO_SELF = 0xE7FEu;
// After a fail text the rest of its line is awaited this long at most.
constexpr double FAIL_LINE_WAIT = 0.1;
// An open --expect-pin looks at the pin this often.
constexpr double PIN_POLL = 0.001;
// A block at the reset vector this early after a reset is the reset's own start.
constexpr std::uint64_t RESET_START = 16;

} // namespace

std::unique_ptr<SerialBackend> Runner::output_only() { return std::make_unique<OutputOnly>(); }

Runner::Runner(const Settings &s, Board &board, std::function<void(const std::string &)> say)
    : s_(s), board_(board), say_(std::move(say)), active_(s.expect.any()), matcher_(s.expect),
      started_(std::chrono::steady_clock::now()),
      from_handoff_(s.expect_from == ExpectFrom::Handoff || (s.expect_from == ExpectFrom::Default && !s.app.empty())),
      watching_(!from_handoff_)
{
    if (!s.output.empty()) {
        output_ = std::fopen(s.output.c_str(), "wb");
        if (output_ == nullptr)
            throw std::runtime_error(s.output + ": " + std::strerror(errno));
    }
    board_.line().set_observer([this](std::uint8_t byte) {
        const char c = static_cast<char>(byte);
        seen(std::string_view(&c, 1), true);
    });
    if (s.semihosting) {
        semihosting_ = std::make_unique<Semihosting>(board_.machine(), [this](int stream, std::string_view text) {
            if (stream == 1) {
                board_.line().flush(true); // after what the line has sent before
                write_all(STDOUT_FILENO, text);
                seen(text, false);
            } else {
                write_all(STDERR_FILENO, text);
            }
        });
    }
    board_.debugger().on_pc(Images::APP_START, [this] { handed_over(); });
    board_.debugger().on_pc(0, [this] { at_reset_vector(); });
    if (active_ && s.gdb_port < 0)
        board_.machine().set_interrupt_poll([this] { return decided(); });
}

Runner::~Runner()
{
    board_.machine().set_interrupt_poll(nullptr);
    board_.debugger().on_pc(Images::APP_START, nullptr);
    board_.debugger().on_pc(0, nullptr);
    board_.line().set_observer(nullptr);
    if (output_ != nullptr)
        std::fclose(output_);
}

// What reaches stdout as it comes (the line's output and the semihosting
// writes to stdout): the copy, and the steps, which stop the run in front
// of the next block once something is to be done or decided.
void Runner::seen(std::string_view bytes, bool from_line)
{
    if (!bytes.empty())
        last_byte_ = bytes.back();
    if (output_ != nullptr) {
        std::fwrite(bytes.data(), 1, bytes.size(), output_);
        std::fflush(output_);
    }
    if (!active_ || !watching_)
        return;
    if (from_line && skip_ > 0) {
        --skip_; // the bootloader's last characters, still on the line at the hand-off
        return;
    }
    const runner::State before = matcher_.state();
    const bool was_fail_line_done = matcher_.fail_line_complete();
    const runner::State after = matcher_.feed(bytes);
    if (after == runner::State::Failed) {
        if (before != runner::State::Failed) {
            fail_end_ = board_.machine().clock().now() + cycles(FAIL_LINE_WAIT);
            board_.machine().clock().set_wake(*fail_end_);
        }
        if (matcher_.fail_line_complete() && !was_fail_line_done)
            board_.machine().stops().stop_at_next_block();
    } else if (after != before || matcher_.action() != nullptr) {
        board_.machine().stops().stop_at_next_block();
    }
}

// The application's first instruction: its output starts behind the
// characters still on the line.
void Runner::handed_over()
{
    app_started_ = true;
    if (!from_handoff_ || watching_)
        return;
    watching_ = true;
    skip_ = board_.sci().unsent();
    if (matcher_.action() != nullptr)
        board_.machine().stops().stop_at_next_block(); // the first step is the runner's to do
}

// The bootloader starts again: by a reset, or by a jump of the application.
void Runner::at_reset_vector()
{
    Clock &clock = board_.machine().clock();
    const bool by_reset = clock.now() < RESET_START;
    if (app_started_ && !own_reset_) {
        if (by_reset)
            report_restart("the application reset the board: the bootloader restarts");
        else
            report_restart("the application jumped to the reset vector from " +
                           board_.diagnostics().where(static_cast<std::uint32_t>(clock.last_block())) + ", lr " +
                           board_.diagnostics().where(board_.cpu().reg(14)) + ": the bootloader restarts");
    }
    own_reset_ = false;
    if (from_handoff_) {
        watching_ = false; // the bootloader's text again; the steps go on at the next hand-off
        skip_ = 0;
    }
}

void Runner::report_restart(const std::string &what)
{
    // Once: an application that does it on every start would fill the log.
    if (restarts_++ == 0)
        say_(what);
}

// The steps that are the runner's to do, each when the one before it is done.
void Runner::do_steps()
{
    Clock &clock = board_.machine().clock();
    while (watching_ && !own_reset_) {
        const Step *step = matcher_.action();
        if (step == nullptr)
            return;
        switch (step->kind) {
        case Step::Kind::Send: board_.line().feed(step->text); break;
        case Step::Kind::Press: board_.gio().set_a7(false); break;
        case Step::Kind::Release: board_.gio().set_a7(true); break;
        case Step::Kind::Delay:
            if (!delay_end_) {
                delay_end_ = clock.now() + std::max<std::uint64_t>(cycles(step->seconds), 1);
                clock.set_wake(*delay_end_);
            }
            if (clock.now() < *delay_end_)
                return;
            delay_end_.reset();
            break;
        case Step::Kind::ExpectPin: {
            const std::uint32_t pins = board_.gio().pins(step->port == 'A' ? 0u : 1u);
            if (((pins >> step->pin) & 1u) != (step->level ? 1u : 0u)) {
                clock.set_wake(clock.now() + cycles(PIN_POLL));
                return;
            }
            break;
        }
        case Step::Kind::Reset:
            own_reset_ = true;
            board_.machine().stops().request_reset(step->text.empty() ? ResetCause::External : *parse_reset_cause(step->text));
            matcher_.done();
            return; // the steps go on after the reset (with --expect-from handoff, at the next hand-off)
        case Step::Kind::Expect:
        case Step::Kind::ExpectRegex: return;
        }
        matcher_.done();
    }
}

// Between slices: the steps that are due, then whether the outcome is known,
// or the firmware has stopped for good once its last character has left the
// line: a branch to itself with IRQ and FIQ masked (no interrupt can end
// it), or a WFI with no event scheduled and no input possible (no --serial,
// and no step of the runner's to come before an expectation).
bool Runner::decided()
{
    do_steps();
    switch (matcher_.state()) {
    case runner::State::Met: return true;
    case runner::State::Failed:
        // The line is complete, or its wait is over (or a reset since began the count anew).
        return matcher_.fail_line_complete() || board_.machine().clock().now() >= *fail_end_ ||
               board_.machine().clock().now() + cycles(FAIL_LINE_WAIT) < *fail_end_;
    case runner::State::Pending: break;
    }
    if (semihosting_ && semihosting_->exit_code())
        return false; // the board ends the run with the application's code
    const std::uint32_t cpsr = board_.cpu().cpsr(), pc = board_.cpu().pc();
    if (board_.machine().idle().waiting_for_interrupt() && board_.machine().idle().next_event() == UINT64_MAX &&
        s_.serial.empty() && matcher_.action() == nullptr && board_.sci().idle() && !board_.interrupts().asserted()) {
        waits_at_ = pc;
        return true;
    }
    if ((cpsr & (CPSR_I | CPSR_F)) != (CPSR_I | CPSR_F) || !board_.sci().idle())
        return false;
    std::uint32_t insn = 0;
    if (!board_.memory().fetch(pc, insn))
        return false;
    const bool self = (cpsr & CPSR_T) ? (insn & 0xFFFFu) == THUMB_BRANCH_TO_SELF : insn == ARM_BRANCH_TO_SELF;
    if (self)
        halted_at_ = pc;
    return self;
}

void Runner::limit(Limits &limits) const
{
    if (!active_)
        return;
    limits.instructions = std::min(limits.instructions, std::max<std::uint64_t>(cycles(s_.expect.limit()), 1));
    if (s_.gdb_port >= 0)
        return; // emulated time only: a person at gdb may take theirs
    const double wall = s_.wall_timeout > 0 ? s_.wall_timeout : 60.0 + 10.0 * s_.expect.limit();
    limits.wall = std::chrono::milliseconds(static_cast<std::int64_t>(wall * 1000.0));
}

std::string Runner::emulated(std::uint64_t instructions) const
{
    char text[96];
    std::snprintf(text, sizeof text, "%.3f s emulated, %llu instructions",
                  static_cast<double>(instructions) / static_cast<double>(HCLK_HZ),
                  static_cast<unsigned long long>(instructions));
    return text;
}

std::string Runner::halted_message() const
{
    return "the board stopped: the processor waits in a branch to itself at " +
           board_.diagnostics().where(*halted_at_) + " (lr " + board_.diagnostics().where(board_.cpu().reg(14)) +
           ") with interrupts masked, which nothing can end";
}

int Runner::finish(const RunResult &r)
{
    using runner::State;
    // What is still on the line reaches stdout and --output (and the
    // steps) before the last words.
    board_.sci().finish_sending();
    board_.line().flush(true);
    // The last words on a line of their own where stdout and stderr meet (a CI log).
    if (last_byte_ != '\n' && s_.serial.empty())
        write_all(STDERR_FILENO, "\n");
    if (restarts_ > 1)
        say_("the application restarted the bootloader " + std::to_string(restarts_) + " times");
    const std::string figures = " (" + emulated(r.instructions) + ")";
    if (r.reason == StopReason::Exited && semihosting_ && semihosting_->exit_code()) {
        const int code = *semihosting_->exit_code(), status = exit_status_of(code);
        if (matcher_.state() == State::Failed) {
            say_("failed: " + matcher_.failed() + figures);
            return runner::EXIT_FAILED;
        }
        if (active_ && s_.expect.expects() && matcher_.state() == State::Pending) {
            say_("failed: " + r.message + "; " + matcher_.open() + figures);
            return runner::EXIT_FAILED;
        }
        say_(r.message + (status != code ? ", exit status " + std::to_string(status) : "") + figures);
        return status;
    }
    if (!active_)
        return -1; // the plain board's statuses apply
    if (matcher_.state() == State::Met) {
        say_("passed: every expectation met" + figures);
        return runner::EXIT_MET;
    }
    if (matcher_.state() == State::Failed) {
        say_("failed: " + matcher_.failed() + figures);
        return runner::EXIT_FAILED;
    }
    if (waits_at_) {
        say_("the board stopped: the processor waits for an interrupt that can never come (WFI before " +
             board_.diagnostics().where(*waits_at_) + ", no event scheduled and no input possible); " +
             matcher_.open() + figures);
        return runner::EXIT_STOPPED;
    }
    if (halted_at_) {
        say_(halted_message() + "; " + matcher_.open() + figures);
        return runner::EXIT_STOPPED;
    }
    switch (r.reason) {
    case StopReason::Budget:
        if (s_.max_instructions != 0 && r.instructions >= s_.max_instructions)
            say_("time limit: --max-instructions " + std::to_string(s_.max_instructions) + " reached; " +
                 matcher_.open() + figures);
        else
            say_("time limit: " + seconds(s_.expect.limit()) + " emulated reached" +
                 (s_.expect.timeout > 0 ? "" : " (the default --timeout)") + "; " + matcher_.open() + figures);
        return runner::EXIT_TIMEOUT;
    case StopReason::WallClock: {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        say_("time limit: the wall-clock backstop reached after " + seconds(wall) + "; " + matcher_.open() + figures);
        return runner::EXIT_TIMEOUT;
    }
    case StopReason::Stopped:
        say_("interrupted; " + matcher_.open());
        return 130;
    default:
        say_("the board stopped: " + std::string(to_string(r.reason)) + (r.message.empty() ? "" : ": " + r.message) +
             "; " + matcher_.open() + figures);
        return runner::EXIT_STOPPED;
    }
}

} // namespace kestrel::cli
