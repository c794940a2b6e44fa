// The terminal console's file transfers: lrzsz on the serial line.
#include "terminal_transfer.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestrel::board {

namespace {
constexpr int CHILD_POLL_MS = 20; // how soon the end of a transfer is noticed
constexpr std::uint8_t KEY_CTRL_C = 0x03;
constexpr std::uint8_t KEY_ESC = 0x1B;
constexpr std::uint8_t KEY_BS = 0x08;
constexpr std::uint8_t KEY_DEL = 0x7F;
constexpr std::uint8_t RECEIVER_READY = 'C'; // a YMODEM receiver's request for the file

// YMODEM's replies that may stand between a program's last packet and the
// board's next text.
bool is_protocol_control(std::uint8_t c)
{
    return c == 0x06 /* ACK */ || c == 0x15 /* NAK */ || c == 0x18 /* CAN */;
}

void put(int fd, const std::string &s)
{
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && errno == EAGAIN)
            poll(nullptr, 0, 1);
        else
            return;
    }
}

std::string describe_status(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "ended";
}
} // namespace

TerminalTransfer::TerminalTransfer(std::unique_ptr<StdioSerial> terminal) : terminal_(std::move(terminal)) {}

TerminalTransfer::~TerminalTransfer()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (child_end_ >= 0)
        close(child_end_);
}

void TerminalTransfer::say(const std::string &text) const { put(STDERR_FILENO, "\r\n*** " + text + "\r\n"); }

std::string TerminalTransfer::ask(const std::string &question)
{
    put(STDERR_FILENO, "\r\n*** " + question);
    std::string answer;
    for (;;) {
        pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int r = poll(p, wake_fd_ >= 0 ? 2 : 1, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || (p[1].revents & POLLIN) != 0)
            return {}; // the board is asked to stop
        std::uint8_t c;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 0)
            return {};
        if (n < 0)
            continue; // EAGAIN: the descriptor is non-blocking
        if (c == '\r' || c == '\n') {
            put(STDERR_FILENO, "\r\n");
            return answer;
        }
        if (c == KEY_CTRL_C || c == KEY_ESC) {
            put(STDERR_FILENO, "\r\n");
            return {};
        }
        if ((c == KEY_BS || c == KEY_DEL) && !answer.empty()) {
            answer.pop_back();
            put(STDERR_FILENO, "\b \b");
        } else if (c >= 0x20 && c < KEY_DEL) {
            answer.push_back(static_cast<char>(c));
            put(STDERR_FILENO, std::string(1, static_cast<char>(c)));
        }
    }
}

void TerminalTransfer::send_file()
{
    if (transferring())
        return;
    // sb would send its header into the menu and retry for a long while.
    if (!receiver_waits_) {
        say("the board is not waiting for a file: choose 1 in its menu first, then C-a C-s once it shows C");
        return;
    }
    const std::string name = ask("file to send with YMODEM (C-c cancels): ");
    if (name.empty()) {
        say("no file sent");
        return;
    }
    if (access(name.c_str(), R_OK) != 0) {
        say(name + ": " + std::strerror(errno));
        return;
    }
    start({"sb", "--ymodem", "-k", name});
}

void TerminalTransfer::receive_file()
{
    if (transferring())
        return;
    start({"rb", "--ymodem", "-y"});
}

bool TerminalTransfer::start(const std::vector<std::string> &argv)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        say(std::string("socketpair: ") + std::strerror(errno));
        return false;
    }
    std::string command;
    for (const std::string &a : argv)
        command += (command.empty() ? "" : " ") + a;
    const pid_t pid = fork();
    if (pid < 0) {
        say(std::string("fork: ") + std::strerror(errno));
        close(sv[0]);
        close(sv[1]);
        return false;
    }
    if (pid == 0) {
        // The program's standard input and output are the serial line; its
        // messages go to the terminal.
        dup2(sv[1], STDIN_FILENO);
        dup2(sv[1], STDOUT_FILENO);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        const std::string why = "\r\n*** " + argv[0] + ": " + std::strerror(errno) + "\r\n";
        put(STDERR_FILENO, why);
        _exit(127);
    }
    say(command + " (C-c stops it)");
    pid_ = pid;
    program_ = argv[0];
    child_end_ = sv[1]; // kept open: what the program leaves unread goes to the terminal
    line_ = std::make_unique<FdSerial>(sv[0], sv[0], true);
    return true;
}

void TerminalTransfer::abort_on_key()
{
    std::uint8_t keys[64];
    const ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
    for (ssize_t i = 0; i < n; ++i) {
        if (keys[i] == KEY_CTRL_C) {
            say("stopping " + program_);
            kill(pid_, SIGTERM);
            return;
        }
    }
}

void TerminalTransfer::check_child()
{
    int status = 0;
    if (pid_ > 0 && !ended_ && waitpid(pid_, &status, WNOHANG) == pid_) {
        // What it wrote before it ended is on the line already: the next
        // empty read means the board has it all.
        ended_ = true;
        status_ = status;
    }
}

void TerminalTransfer::finish(int status)
{
    // The program may have read bytes it never used: everything the board sent
    // after the program's last word on the line is for the terminal, but for
    // the protocol's control bytes in front (the ACK of its last packet).
    std::uint8_t buf[4096];
    for (;;) {
        line_->flush();
        if (recv(child_end_, buf, sizeof buf, MSG_DONTWAIT) <= 0)
            break;
    }
    // The console's line on the end comes first, the board's text after it.
    terminal_->flush();
    say(program_ + ": " + describe_status(status));
    std::size_t first = 0;
    while (first < after_program_wrote_.size() && is_protocol_control(after_program_wrote_[first]))
        ++first;
    if (first < after_program_wrote_.size())
        terminal_->write(after_program_wrote_.data() + first, after_program_wrote_.size() - first);
    after_program_wrote_.clear();
    terminal_->flush();
    close(child_end_);
    child_end_ = -1;
    line_.reset();
    pid_ = -1;
    ended_ = false;
}

bool TerminalTransfer::can_receive(int timeout_ms)
{
    if (transferring() && ended_ && !line_->can_receive(0))
        finish(status_); // the board has the program's last bytes: the line is the terminal's again
    if (!transferring()) {
        terminal_->set_wake_fd(wake_fd_);
        return terminal_->can_receive(timeout_ms);
    }
    line_->set_wake_fd(wake_fd_);
    pollfd key{STDIN_FILENO, POLLIN, 0};
    if (poll(&key, 1, 0) > 0 && (key.revents & POLLIN) != 0)
        abort_on_key();
    if (ended_)
        return true; // receive() hands over what is left, then the line
    const int wait = timeout_ms < 0 ? CHILD_POLL_MS : std::min(timeout_ms, CHILD_POLL_MS);
    if (line_->can_receive(wait))
        return true;
    check_child();
    return ended_;
}

std::size_t TerminalTransfer::receive(std::uint8_t *buf, std::size_t max)
{
    if (!transferring())
        return terminal_->receive(buf, max);
    const std::size_t n = line_->receive(buf, max);
    if (n > 0)
        after_program_wrote_.clear();
    return n;
}

void TerminalTransfer::write(const std::uint8_t *data, std::size_t n)
{
    if (transferring()) {
        line_->write(data, n);
        after_program_wrote_.insert(after_program_wrote_.end(), data, data + n);
        if (after_program_wrote_.size() > AFTER_PROGRAM_KEEP)
            after_program_wrote_.erase(after_program_wrote_.begin(),
                                       after_program_wrote_.end() - AFTER_PROGRAM_KEEP);
    } else {
        terminal_->write(data, n);
        if (n > 0)
            receiver_waits_ = data[n - 1] == RECEIVER_READY;
    }
}

void TerminalTransfer::flush()
{
    if (line_)
        line_->flush();
    terminal_->flush();
}

bool TerminalTransfer::closed() const { return !transferring() && terminal_->closed(); }

} // namespace kestrel::board
