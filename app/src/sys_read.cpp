// newlib's input: stdin from SCI1. Waits for the first byte, then takes what
// else has arrived.
#include "kestrel_board.h"

#include <cerrno>

extern "C" int _read(int fd, char *buf, int n)
{
    if (fd != 0) {
        errno = EBADF;
        return -1;
    }
    int got = 0, c;
    while (got == 0 && n > 0)
        if ((c = kestrel_console_poll()) >= 0)
            buf[got++] = static_cast<char>(c);
    while (got < n && (c = kestrel_console_poll()) >= 0)
        buf[got++] = static_cast<char>(c);
    return got;
}
