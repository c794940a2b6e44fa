// Preloaded into rb by the tests: each flush of its input comes late, by
// KESTREL_LATE_FLUSH_MS milliseconds, as on a busy machine that deschedules
// rb between the answer it writes and the tcflush that follows it.
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>

namespace {

void late()
{
    const char *text = std::getenv("KESTREL_LATE_FLUSH_MS");
    const long ms = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    if (ms <= 0)
        return;
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

} // namespace

extern "C" int tcflush(int fd, int queue)
{
    using Real = int (*)(int, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcflush"));
    if (queue != TCOFLUSH)
        late();
    return real(fd, queue);
}

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    using Real = int (*)(int, unsigned long, void *);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ioctl"));
    if (request == TCFLSH && reinterpret_cast<long>(arg) != TCOFLUSH)
        late();
    return real(fd, request, arg);
}
