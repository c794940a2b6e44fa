// Serial backends on POSIX descriptors.
#include "serial.hpp"

#include "posix_error.hpp"
#include "terminal_transfer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace kestrel::board {

namespace {
// Gives the board one interface to quite different lines. FdSerial moves bytes over descriptors:
// write() appends to pending_ and flush() hands over what the peer takes, while can_receive()
// waits and receive() reads what is there. StdioSerial adds raw mode and runs keystrokes through
// the console; UnixSocketSerial wraps an accepted client in an FdSerial and keeps output in held_
// while there is none. Setup errors throw, but a peer that leaves does not: FdSerial counts its
// unsent output as dropped. make_serial_backend() picks the backend by name.
void set_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        fail("cannot make descriptor " + std::to_string(fd) + " non-blocking");
}

// Waits for `fd` to be readable or `wake` to fire; true if `fd` is readable
// (or at its end, which a read then reports).
bool wait_readable(int fd, int wake, int timeout_ms)
{
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const nfds_t n = wake >= 0 ? 2 : 1;
    for (;;) {
        const int r = poll(p, n, timeout_ms);
        if (r < 0 && errno == EINTR)
            return false; // a signal: let the board look at its stop flag
        if (r < 0)
            fail("poll");
        return r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
}
} // namespace

// ---------------------------------------------------------------- FdSerial

FdSerial::FdSerial(int in_fd, int out_fd, bool owned, bool blocking_output)
    : in_fd_(in_fd), out_fd_(out_fd), owned_(owned), blocking_output_(blocking_output)
{
    // Reading must not block, so that receive() can return 0 when nothing is there. A descriptor
    // shared by both ways needs the flag only once.
    set_nonblocking(in_fd_);
    if (!blocking_output_ && out_fd_ != in_fd_)
        set_nonblocking(out_fd_);
}

FdSerial::~FdSerial()
{
    if (!owned_)
        return;
    close(in_fd_);
    if (out_fd_ != in_fd_)
        close(out_fd_);
}

bool FdSerial::can_receive(int timeout_ms)
{
    flush();
    if (eof_) {
        // Nothing will come; still honour the wait so a poll loop keeps its pace.
        if (timeout_ms > 0 && wake_fd_ >= 0) {
            pollfd p{wake_fd_, POLLIN, 0};
            poll(&p, 1, timeout_ms);
        }
        return false;
    }
    // Output the peer has not taken yet keeps flowing during the wait: a peer
    // that answers only after reading it would otherwise wait for the board.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pending_.empty() && !blocking_output_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p[3] = {{in_fd_, POLLIN, 0}, {out_fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
        // Clamped because poll() takes a negative time as no limit; a negative timeout_ms
        // therefore means no wait here.
        const int r = poll(p, wake_fd_ >= 0 ? 3 : 2, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (r < 0 && errno != EINTR)
            fail("poll");
        // Input, the wake descriptor, a signal or the timeout ends the wait; only room for output
        // leads on to flush() and another round.
        if (r <= 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 || (wake_fd_ >= 0 && p[2].revents != 0))
            return r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        flush();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return wait_readable(in_fd_, wake_fd_, static_cast<int>(std::max<long long>(left.count(), 0)));
}

std::size_t FdSerial::receive(std::uint8_t *buf, std::size_t max)
{
    if (eof_ || max == 0)
        return 0;
    const ssize_t n = read(in_fd_, buf, max);
    if (n > 0)
        return static_cast<std::size_t>(n);
    // A read of 0 bytes is the end of the input, and so is an error other than "nothing there yet"
    // or a signal.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        on_end_of_input();
    return 0;
}

void FdSerial::write(const std::uint8_t *data, std::size_t n)
{
    pending_.append(reinterpret_cast<const char *>(data), n);
    flush();
    // Measured after the flush, so only what the peer left behind counts. The oldest bytes go
    // first: with MAX_PENDING + 10 waiting, the first 10 are erased and added to dropped_.
    if (pending_.size() > MAX_PENDING) {
        const std::size_t drop = pending_.size() - MAX_PENDING;
        pending_.erase(0, drop);
        dropped_ += drop;
    }
}

void FdSerial::flush()
{
    while (!pending_.empty()) {
        // On a socket without SIGPIPE: a peer that has gone shows as EPIPE.
        ssize_t n = -1;
        if (out_socket_) {
            n = ::send(out_fd_, pending_.data(), pending_.size(), MSG_NOSIGNAL);
            // One such failure settles it for good: this round falls through to write(), and later
            // ones skip send().
            if (n < 0 && errno == ENOTSOCK)
                out_socket_ = false;
        }
        if (!out_socket_)
            n = ::write(out_fd_, pending_.data(), pending_.size());
        if (n > 0) {
            pending_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return; // the peer is slow: keep the rest
        // The peer is gone (EPIPE, EIO): its output has nowhere to go.
        dropped_ += pending_.size();
        pending_.clear();
        return;
    }
}

// ------------------------------------------------------------- StdioSerial

StdioSerial::StdioSerial() : FdSerial(STDIN_FILENO, STDOUT_FILENO, false, true)
{
    // A pipe or file on stdin leaves raw_ false, and its bytes then go through unfiltered, C-a
    // included.
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
        struct termios raw = saved_;
        cfmakeraw(&raw); // the line's bytes pass both ways as they are
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
            fail("cannot put the terminal in raw mode");
        raw_ = true;
    }
}

StdioSerial::~StdioSerial() { restore(); }

// Can run ahead of the destructor: clearing raw_ keeps a second call from setting the terminal
// again. Output goes first, while the terminal still passes it unaltered.
void StdioSerial::restore()
{
    flush();
    if (raw_) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        raw_ = false;
    }
    // The terminal's descriptor is shared with the shell: blocking again.
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags >= 0)
        fcntl(STDIN_FILENO, F_SETFL, flags & ~O_NONBLOCK);
}

bool StdioSerial::can_receive(int timeout_ms)
{
    if (!raw_)
        return FdSerial::can_receive(timeout_ms);
    // Left over from an earlier call; serving these first also ensures that the assignment below
    // overwrites nothing.
    if (!filtered_.empty())
        return true;
    if (!FdSerial::can_receive(timeout_ms))
        return false;
    std::uint8_t keys[256];
    const std::size_t n = FdSerial::receive(keys, sizeof keys);
    filtered_ = console_.filter(keys, n);
    // Keys that only made up a command, such as C-a C-s, leave nothing for the line, so the answer
    // can be false before the timeout is up.
    return !filtered_.empty() || closed();
}

std::size_t StdioSerial::receive(std::uint8_t *buf, std::size_t max)
{
    if (!raw_)
        return FdSerial::receive(buf, max);
    // Does not touch the descriptor: in raw mode keys get here only through can_receive().
    const std::size_t n = std::min(max, filtered_.size());
    std::memcpy(buf, filtered_.data(), n);
    filtered_.erase(0, n);
    return n;
}

// -------------------------------------------------------- UnixSocketSerial

UnixSocketSerial::UnixSocketSerial(std::string path) : path_(std::move(path))
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero has to fit as well: with the 108 bytes Linux gives sun_path, 107 is the
    // longest path. errno is set by hand because fail() takes its text from it.
    if (path_.empty() || path_.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        fail("unix:" + path_);
    }
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    // Non-blocking, so that try_accept() can look for a client on every call without waiting for
    // one.
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0)
        fail("socket");
    unlink(path_.c_str()); // a stale socket of an earlier run
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listen_fd_, 1) != 0) {
        // close() may change errno, which fail() still needs.
        const int e = errno;
        close(listen_fd_);
        errno = e;
        fail("cannot listen on " + path_);
    }
}

UnixSocketSerial::~UnixSocketSerial()
{
    client_.reset();
    close(listen_fd_);
    unlink(path_.c_str());
}

void UnixSocketSerial::try_accept()
{
    if (client_ && client_->closed())
        client_.reset();
    if (client_)
        return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        client_ = std::make_unique<FdSerial>(fd, fd, true);
        client_->set_wake_fd(wake_fd_);
        // Older output goes first: write() calls try_accept() before it deals with its own bytes,
        // so the order holds.
        if (!held_.empty()) {
            client_->write(reinterpret_cast<const std::uint8_t *>(held_.data()), held_.size());
            held_.clear();
        }
    }
}

void UnixSocketSerial::refuse_others()
{
    const auto now = std::chrono::steady_clock::now();
    // can_receive() comes here on each call that has a client; calls within 50 ms of the last look
    // skip the accept4().
    if (now - refused_look_ < std::chrono::milliseconds(50))
        return;
    refused_look_ = now;
    for (int fd; (fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
        [[maybe_unused]] const ssize_t sent = ::write(fd, IN_USE, std::strlen(IN_USE));
        close(fd);
    }
}

bool UnixSocketSerial::can_receive(int timeout_ms)
{
    try_accept();
    if (client_) {
        refuse_others();
        return client_->can_receive(timeout_ms);
    }
    // Wait for a client instead; it is accepted on the next call.
    wait_readable(listen_fd_, wake_fd_, timeout_ms);
    // A client that came during the wait is taken in this same call, and asked with a timeout of 0
    // so as not to wait twice.
    try_accept();
    return client_ && client_->can_receive(0);
}

bool UnixSocketSerial::wait_for_peer()
{
    for (;;) {
        try_accept();
        if (client_)
            return true;
        // There is no time limit: a client or the wake descriptor ends this, and a signal just
        // brings another round.
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int r = poll(p, wake_fd_ >= 0 ? 2 : 1, -1);
        if (r < 0 && errno != EINTR)
            fail("poll");
        if (r > 0 && wake_fd_ >= 0 && (p[1].revents & POLLIN) != 0)
            return false;
    }
}

std::size_t UnixSocketSerial::receive(std::uint8_t *buf, std::size_t max)
{
    try_accept();
    return client_ ? client_->receive(buf, max) : 0;
}

void UnixSocketSerial::write(const std::uint8_t *data, std::size_t n)
{
    try_accept();
    if (client_) {
        client_->write(data, n);
        return;
    }
    // Kept for the next client to come, up to the same limit as FdSerial's and with the oldest
    // bytes lost first.
    held_.append(reinterpret_cast<const char *>(data), n);
    if (held_.size() > FdSerial::MAX_PENDING)
        held_.erase(0, held_.size() - FdSerial::MAX_PENDING);
}

void UnixSocketSerial::flush()
{
    if (client_)
        client_->flush();
}

namespace {

// The socket path of "unix:PATH"; empty for any other name, and for "unix:" alone.
std::string socket_path(const std::string &backend)
{
    return backend.rfind("unix:", 0) == 0 ? backend.substr(5) : std::string();
}

} // namespace

bool is_serial_backend(const std::string &backend)
{
    // Has to accept the same names as make_serial_backend(), which throws for the rest; "unix:"
    // without a path is refused by both.
    return backend == "stdio" || backend == "pty" || !socket_path(backend).empty();
}

std::unique_ptr<SerialBackend> make_serial_backend(const std::string &backend, const std::string &pty_link)
{
    if (backend == "stdio") {
        // YMODEM with lrzsz on the line, as picocom's C-a C-s and C-a C-r do.
        auto transfer = std::make_unique<TerminalTransfer>(std::make_unique<StdioSerial>());
        // The actions keep a plain pointer: returning moves the unique_ptr but not the object, so
        // it stays valid as long as the transfer exists.
        TerminalTransfer *t = transfer.get();
        Console &con = *transfer->console();
        con.bind(0x13, "send a file with YMODEM (sb --ymodem -k FILE)", [t] { t->send_file(); });
        // 0x16 is C-v, so this runs on C-a C-v.
        con.bind(0x16, "receive a file with YMODEM (rb --ymodem -y) into this directory", [t] { t->receive_file(); });
        return transfer;
    }
    if (backend == "pty")
        return std::make_unique<PtySerial>(pty_link);
    if (const std::string path = socket_path(backend); !path.empty())
        return std::make_unique<UnixSocketSerial>(path);
    throw std::runtime_error("unknown serial backend '" + backend + "' (stdio, pty or unix:PATH)");
}

} // namespace kestrel::board
