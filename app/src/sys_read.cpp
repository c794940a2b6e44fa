// newlib's input: stdin from SCI1. Waits for the first byte, then takes what
// else has arrived. A terminal's Enter sends CR: CR, LF and CR LF each end
// one line (as "\n"), so getchar and fgets see a line end whichever comes.
#include "kestrel_board.h"

#include <cerrno>

namespace {
bool after_cr = false; // the last byte taken was a CR: an LF right behind it is its pair
} // namespace

extern "C" int _read(int fd, char *buf, int n)
{
    if (fd != 0) {
        errno = EBADF;
        return -1;
    }
    int got = 0, c;
    while (got < n) {
        c = kestrel_console_poll();
        if (c < 0) {
            if (got > 0)
                break;
            continue; // wait for the first byte
        }
        const bool lf_of_pair = c == '\n' && after_cr;
        after_cr = c == '\r';
        if (!lf_of_pair)
            buf[got++] = c == '\r' ? '\n' : static_cast<char>(c);
    }
    return got;
}
