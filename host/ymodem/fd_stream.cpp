// A YMODEM byte stream over a file descriptor: ptys, sockets, pipes.
#include "ymodem.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrel::ymodem {

namespace {

bool is_socket(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace

FdStream::FdStream(int fd) : fd_(fd), socket_(is_socket(fd)) {}

FdStream::~FdStream() { close(fd_); }

bool FdStream::write(const std::uint8_t *data, std::size_t n)
{
    // A full line is waited for in steps, so that a cancel ends the wait.
    Millis waited{0};
    while (n > 0) {
        const ssize_t w = socket_ ? ::send(fd_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT) : ::write(fd_, data, n);
        if (w > 0) {
            data += w;
            n -= static_cast<std::size_t>(w);
            waited = Millis(0);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN)
            return false;
        if (cancelled() || waited >= WRITE_TIMEOUT)
            return false;
        pollfd p{fd_, POLLOUT, 0};
        const int r = poll(&p, 1, static_cast<int>(WRITE_STEP.count()));
        if (r < 0 && errno != EINTR)
            return false;
        if (r > 0 && (p.revents & (POLLERR | POLLHUP)))
            return false;
        if (r <= 0)
            waited += WRITE_STEP;
    }
    return true;
}

long FdStream::read(std::uint8_t *buf, std::size_t max, Millis timeout)
{
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    if (ready == 0)
        return 0;
    const ssize_t n = ::read(fd_, buf, max);
    if (n > 0)
        return n;
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    return -1; // end of file, or EIO: the other side has gone
}

} // namespace kestrel::ymodem
