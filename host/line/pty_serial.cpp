// The pty backend: the master side in packet mode, the slave held open for
// clients that come and go, and the peer's input flushes counted.
#include "serial.hpp"

#include "posix_error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace kestrel::board {

namespace {
int open_pty_master()
{
    const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        fail("posix_openpt");
    if (grantpt(fd) != 0 || unlockpt(fd) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        fail("cannot unlock the pty");
    }
    return fd;
}
} // namespace

PtySerial::PtySerial(const std::string &link) : PtySerial(open_pty_master())
{
    if (!link.empty())
        link_ = std::make_unique<PtyLink>(link, slave_path_);
}

PtySerial::PtySerial(int master) : FdSerial(master, master, true)
{
    int on = 1;
    if (ioctl(in_fd_, TIOCPKT, &on) != 0)
        fail("cannot put the pty in packet mode");
    const char *name = ptsname(in_fd_);
    if (name == nullptr)
        fail("ptsname");
    slave_path_ = name;
    slave_fd_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_fd_ < 0)
        fail("cannot open " + slave_path_);
    struct termios t {};
    if (tcgetattr(slave_fd_, &t) != 0)
        fail("tcgetattr " + slave_path_);
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (tcsetattr(slave_fd_, TCSANOW, &t) != 0)
        fail("tcsetattr " + slave_path_);
}

PtySerial::~PtySerial()
{
    if (slave_fd_ >= 0)
        close(slave_fd_);
}

bool PtySerial::wait_for_peer()
{
    // While nobody holds the slave open the master reports a hang-up; that
    // is the only sign of a client, and it is not an event to wait for, so
    // look again every few milliseconds (or until the wake descriptor fires).
    // Every loader command starts by opening the pty, so the look is often:
    // 200 a second cost next to nothing, and half of 5 ms is what a client waits.
    constexpr int LOOK_MS = 5;
    close(slave_fd_);
    slave_fd_ = -1;
    for (;;) {
        pollfd p{in_fd_, POLLIN, 0};
        if (poll(&p, 1, 0) < 0 && errno != EINTR)
            fail("poll " + slave_path_);
        if ((p.revents & POLLHUP) == 0)
            break;
        pollfd w{wake_fd_, POLLIN, 0};
        const int r = poll(&w, wake_fd_ >= 0 ? 1 : 0, LOOK_MS);
        if (r < 0 && errno != EINTR)
            fail("poll");
        if (r > 0)
            return false;
    }
    slave_fd_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_fd_ < 0)
        fail("cannot open " + slave_path_);
    return true;
}

void PtySerial::note_status(std::uint8_t status)
{
    // Other statuses (flow control of the slave) mean nothing here.
    if ((status & TIOCPKT_FLUSHREAD) != 0)
        ++flushes_;
}

bool PtySerial::take_status()
{
    pollfd p{in_fd_, POLLPRI, 0};
    if (poll(&p, 1, 0) <= 0 || (p.revents & POLLPRI) == 0)
        return false;
    // With a status pending a read returns it alone; without one, a read of
    // one byte returns only the data marker and takes no data.
    std::uint8_t status = TIOCPKT_DATA;
    if (read(in_fd_, &status, 1) != 1 || status == TIOCPKT_DATA)
        return false;
    note_status(status);
    return true;
}

void PtySerial::look_for_flushes()
{
    while (take_status()) {
    }
}

bool PtySerial::can_receive(int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (int ms = timeout_ms;;) {
        if (!FdSerial::can_receive(ms))
            return false;
        const std::uint64_t before = flushes_;
        if (!take_status())
            return true; // data (or a hang-up, which a read reports)
        // A flush ends the wait (the caller may have output to send again),
        // with whatever data came before it.
        if (flushes_ > before)
            return FdSerial::can_receive(0);
        // Only a status: data may still come within the wait (rounded up,
        // or the caller's last millisecond would be spent spinning).
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        ms = static_cast<int>(std::max<long long>(left.count(), 0));
    }
}

std::size_t PtySerial::receive(std::uint8_t *buf, std::size_t max)
{
    if (max == 0)
        return 0;
    for (;;) {
        const ssize_t n = read(in_fd_, packet_, std::min(max, READ_MAX) + 1);
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                on_end_of_input();
            return 0;
        }
        if (packet_[0] != TIOCPKT_DATA) {
            note_status(packet_[0]); // a status comes alone; the data, if any, with the next read
            continue;
        }
        std::memcpy(buf, packet_ + 1, static_cast<std::size_t>(n - 1));
        return static_cast<std::size_t>(n - 1);
    }
}

SerialBackend::FlushWait PtySerial::wait_for_flush(int timeout_ms)
{
    const std::uint64_t before = flushes_;
    auto flushed = [&] { return flushes_ > before ? FlushWait::Flushed : FlushWait::Other; };
    FdSerial::flush();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        const int ms = static_cast<int>(std::max<long long>(left.count(), 0));
        // Bytes the peer sends end the wait and stay in the pty; a status
        // pending with them is taken first (the kernel hands it out ahead).
        pollfd p[2] = {{in_fd_, POLLIN | POLLPRI, 0}, {wake_fd_, POLLIN, 0}};
        const int r = poll(p, wake_fd_ >= 0 ? 2 : 1, ms);
        if (r < 0 && errno != EINTR)
            fail("poll");
        if (r <= 0 || (wake_fd_ >= 0 && p[1].revents != 0))
            return flushed();
        if ((p[0].revents & POLLPRI) != 0) {
            take_status();
            if (flushes_ > before)
                return FlushWait::Flushed;
            continue;
        }
        if ((p[0].revents & (POLLHUP | POLLERR)) == 0)
            return FlushWait::Input;
        // A hang-up: nobody is there to flush; the wait ends on the clock or the wake descriptor.
        pollfd w{wake_fd_, POLLIN, 0};
        poll(&w, wake_fd_ >= 0 ? 1 : 0, ms);
        return flushed();
    }
}

} // namespace kestrel::board
