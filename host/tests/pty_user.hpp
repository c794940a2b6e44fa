// The user's side of a board's pty, as a terminal or a script has it: raw,
// typed into and read until a text appears; and lrzsz's rb run on it.
#pragma once

#include "load_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace kestrel::test {

class PtyUser {
public:
    explicit PtyUser(const std::string &port) : fd_(open(port.c_str(), O_RDWR | O_NOCTTY))
    {
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + port);
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~PtyUser() { close(fd_); }
    PtyUser(const PtyUser &) = delete;
    PtyUser &operator=(const PtyUser &) = delete;

    void type(const std::string &keys)
    {
        if (write(fd_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
            throw std::runtime_error("cannot type on the pty");
    }
    // Discards what waits in the pty for us, as rb does after each answer.
    void flush_input() { tcflush(fd_, TCIFLUSH); }
    // The next `n` bytes after what an earlier expect() or take() matched
    // (fewer when they do not come within `timeout`).
    std::string take(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (seen_.size() - cursor_ < n && read_some(end)) {
        }
        const std::string got = seen_.substr(cursor_, n);
        cursor_ += got.size();
        return got;
    }
    // Reads until `text` has come after what an earlier expect() matched.
    bool expect(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto at = seen_.find(text, cursor_);
            if (at != std::string::npos) {
                cursor_ = at + text.size();
                return true;
            }
            if (!read_some(end))
                return false;
        }
    }

private:
    // Waits for more input until `end`; false when the time is up.
    bool read_some(std::chrono::steady_clock::time_point end)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n > 0)
                seen_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    int fd_;
    std::string seen_;
    std::size_t cursor_ = 0;
};

// rb --ymodem -y on the pty at `port`, in `dir`: its exit status (nullopt
// after the backstop) and whether it had to ask for a packet again. `env`
// (NAME=VALUE words) goes into rb's environment.
struct RbRun {
    std::optional<int> status;
    bool retried;
    std::string err;
};

inline RbRun rb_on(const std::string &port, const std::string &dir, const std::string &tag,
                   std::chrono::seconds backstop = std::chrono::seconds(120), const std::string &env = {})
{
    Process rb({"sh", "-c", "cd '" + dir + "' && " + env + " exec rb --ymodem -y -vv <'" + port + "' >'" + port + "'"},
               dir, tag);
    RbRun r;
    r.status = rb.wait(backstop);
    r.err = rb.err();
    r.retried = r.err.find("etry") != std::string::npos; // "Retry 0: ..." on every resend it asks for
    return r;
}

} // namespace kestrel::test
