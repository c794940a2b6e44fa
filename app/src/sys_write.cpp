// newlib's output: stdout and stderr on SCI1, a "\n" sent as "\r\n" for the
// terminal. Linked only when the application writes through the C library.
#include "kestrel_board.h"

#include <cerrno>
#include <cstdio>

extern "C" int _write(int fd, const char *buf, int n)
{
    if (fd != 1 && fd != 2) {
        errno = EBADF;
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        if (buf[i] == '\n')
            kestrel_console_putc('\r');
        kestrel_console_putc(buf[i]);
    }
    return n;
}

namespace {

// stdout unbuffered: what printf gives is on the line when it returns, and
// nothing is left in a buffer when main returns to the bootloader (which
// does not flush).
__attribute__((constructor)) void unbuffered_stdout()
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

} // namespace
