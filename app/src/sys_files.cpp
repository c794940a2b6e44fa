// The rest of what newlib asks of the system: the console is the only file
// (descriptors 0 to 2, a character device), there are no processes.
#include <sys/stat.h>

#include <cerrno>

namespace {
bool console(int fd) { return fd >= 0 && fd <= 2; }
} // namespace

extern "C" {

int _close(int)
{
    errno = EBADF;
    return -1;
}

int _fstat(int fd, struct stat *st)
{
    if (!console(fd)) {
        errno = EBADF;
        return -1;
    }
    *st = {};
    st->st_mode = S_IFCHR;
    return 0;
}

int _isatty(int fd)
{
    if (console(fd))
        return 1;
    errno = EBADF;
    return 0;
}

int _lseek(int, int, int)
{
    errno = ESPIPE;
    return -1;
}

int _kill(int, int)
{
    errno = EINVAL;
    return -1;
}

int _getpid(void) { return 1; }

} // extern "C"
