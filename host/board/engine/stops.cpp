// The stop asked from outside, through an atomic flag and a wake pipe.
#include "stops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestrel::board {

// Holds a stop request as a flag plus a byte in a non-blocking pipe; taking the request clears
// both.
Stops::Stops()
{
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

Stops::~Stops()
{
    for (int fd : wake_pipe_)
        if (fd >= 0)
            close(fd);
}

void Stops::request_stop()
{
    // Set before the write, so that a waiter woken by the byte already finds the flag.
    stop_requested_.store(true);
    const char c = 1;
    // A full pipe fails at once and loses nothing: it is readable already.
    [[maybe_unused]] ssize_t n = ::write(wake_pipe_[1], &c, 1);
}

bool Stops::take_stop_request()
{
    if (!stop_requested_.exchange(false))
        return false;
    char drain[64];
    while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
    }
    return true;
}

} // namespace kestrel::board
