// The runner: the output watched as it comes, the run stopped in front of the
// next block once its outcome is known, and the outcome as an exit status.
#include "runner.hpp"

#include "core_interrupts.hpp"
#include "engine_regs.hpp"
#include "hex_text.hpp"
#include "options.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestrel::cli {

using namespace kestrel::board;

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

} // namespace

std::unique_ptr<SerialBackend> Runner::output_only() { return std::make_unique<OutputOnly>(); }

Runner::Runner(const Settings &s, Board &board, std::function<void(const std::string &)> say)
    : s_(s), board_(board), say_(std::move(say)), active_(s.expect.any()), matcher_(s.expect),
      started_(std::chrono::steady_clock::now())
{
    if (!s.output.empty()) {
        output_ = std::fopen(s.output.c_str(), "wb");
        if (output_ == nullptr)
            throw std::runtime_error(s.output + ": " + std::strerror(errno));
    }
    board_.line().set_observer([this](std::uint8_t byte) {
        const char c = static_cast<char>(byte);
        seen(std::string_view(&c, 1));
    });
    if (s.semihosting) {
        semihosting_ = std::make_unique<Semihosting>(board_.machine(), [this](int stream, std::string_view text) {
            if (stream == 1) {
                board_.line().flush(true); // after what the line has sent before
                write_all(STDOUT_FILENO, text);
                seen(text);
            } else {
                write_all(STDERR_FILENO, text);
            }
        });
    }
    if (active_)
        board_.machine().set_interrupt_poll([this] { return decided(); });
}

Runner::~Runner()
{
    board_.machine().set_interrupt_poll(nullptr);
    board_.line().set_observer(nullptr);
    if (output_ != nullptr)
        std::fclose(output_);
}

// What reaches stdout as it comes (the line's output and the semihosting
// writes to stdout): the copy, and the expectations, which stop the run in
// front of the next block once they are decided.
void Runner::seen(std::string_view bytes)
{
    if (!bytes.empty())
        last_byte_ = bytes.back();
    if (output_ != nullptr) {
        std::fwrite(bytes.data(), 1, bytes.size(), output_);
        std::fflush(output_);
    }
    if (active_ && matcher_.state() == runner::State::Pending &&
        matcher_.feed(bytes) != runner::State::Pending)
        board_.machine().stop_at_next_block();
}

// Between slices: the outcome is known, or the firmware has stopped for good
// once its last character has left the line: a branch to itself with IRQ and
// FIQ masked (no interrupt can end it), or a WFI with no event scheduled and
// no input possible (no --serial: nothing from outside reaches the line).
bool Runner::decided()
{
    if (matcher_.state() != runner::State::Pending)
        return true;
    if (semihosting_ && semihosting_->exit_code())
        return false; // the board ends the run with the application's code
    const std::uint32_t cpsr = board_.cpu().cpsr(), pc = board_.cpu().pc();
    if (board_.machine().waiting_for_interrupt() && board_.machine().next_event() == UINT64_MAX &&
        s_.serial.empty() && board_.sci().idle() && !board_.interrupts().asserted()) {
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
    if (s_.expect.timeout > 0) {
        const auto budget = static_cast<std::uint64_t>(s_.expect.timeout * static_cast<double>(HCLK_HZ));
        limits.instructions = std::min(limits.instructions, std::max<std::uint64_t>(budget, 1));
    }
    const double wall = s_.wall_timeout > 0 ? s_.wall_timeout : 60.0 + 10.0 * s_.expect.timeout;
    limits.wall = std::chrono::milliseconds(static_cast<std::int64_t>(wall * 1000.0));
}

std::string Runner::emulated() const
{
    char text[96];
    std::snprintf(text, sizeof text, "%.3f s emulated, %llu instructions",
                  static_cast<double>(board_.machine().now()) / static_cast<double>(HCLK_HZ),
                  static_cast<unsigned long long>(board_.machine().now()));
    return text;
}

int Runner::finish(const RunResult &r)
{
    using runner::State;
    // What is still on the line reaches stdout and --output (and the
    // expectations) before the last words.
    board_.sci().finish_sending();
    board_.line().flush(true);
    // The last words on a line of their own where stdout and stderr meet (a CI log).
    if (last_byte_ != '\n' && s_.serial.empty())
        write_all(STDERR_FILENO, "\n");
    if (r.reason == StopReason::Exited && semihosting_ && semihosting_->exit_code()) {
        const int code = *semihosting_->exit_code(), status = exit_status_of(code);
        if (active_ && !s_.expect.expect.empty() && matcher_.state() == State::Pending) {
            say_("failed: " + r.message + "; " + matcher_.open() + " (" + emulated() + ")");
            return runner::EXIT_FAILED;
        }
        say_(r.message + (status != code ? ", exit status " + std::to_string(status) : "") + " (" + emulated() + ")");
        return status;
    }
    if (!active_)
        return -1; // the plain board's statuses apply
    if (matcher_.state() == State::Met) {
        say_("passed: every expectation met (" + emulated() + ")");
        return runner::EXIT_MET;
    }
    if (matcher_.state() == State::Failed) {
        say_("failed: " + matcher_.failed() + " (" + emulated() + ")");
        return runner::EXIT_FAILED;
    }
    if (waits_at_) {
        say_("the board stopped: the processor waits for an interrupt that can never come (WFI before " +
             hex(*waits_at_) + ", no event scheduled and no input possible); " + matcher_.open() + " (" +
             emulated() + ")");
        return runner::EXIT_STOPPED;
    }
    if (halted_at_) {
        say_("the board stopped: the processor waits in a branch to itself at " + hex(*halted_at_) +
             " with interrupts masked, which nothing can end; " + matcher_.open() + " (" + emulated() + ")");
        return runner::EXIT_STOPPED;
    }
    switch (r.reason) {
    case StopReason::Budget:
        if (s_.max_instructions != 0 && r.instructions >= s_.max_instructions)
            say_("time limit: --max-instructions " + std::to_string(s_.max_instructions) + " reached; " +
                 matcher_.open() + " (" + emulated() + ")");
        else
            say_("time limit: " + seconds(s_.expect.timeout) + " emulated reached; " + matcher_.open() + " (" +
                 emulated() + ")");
        return runner::EXIT_TIMEOUT;
    case StopReason::WallClock: {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        say_("time limit: the wall-clock backstop reached after " + seconds(wall) + "; " + matcher_.open() + " (" +
             emulated() + ")");
        return runner::EXIT_TIMEOUT;
    }
    case StopReason::Stopped:
        say_("interrupted; " + matcher_.open());
        return 130;
    default:
        say_("the board stopped: " + std::string(to_string(r.reason)) + (r.message.empty() ? "" : ": " + r.message) +
             "; " + matcher_.open() + " (" + emulated() + ")");
        return runner::EXIT_STOPPED;
    }
}

} // namespace kestrel::cli
