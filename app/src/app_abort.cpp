// abort() and a failed assert: one line on SCI1, then the application stops
// for good (kestrel_app_halt in the start-up; with SEMIHOSTING the host
// sees exit code 134, as a shell does for a program that aborts). Formats by
// hand: it may run with the heap used up.
#include "kestrel_board.h"

extern "C" [[noreturn]] void kestrel_app_halt(int code);

namespace {

constexpr int ABORT_EXIT_CODE = 134; // 128 + SIGABRT

void write_number(int n)
{
    char text[12];
    int i = sizeof text - 1;
    text[i] = '\0';
    unsigned u = n < 0 ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
    do {
        text[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0 && i > 1);
    if (n < 0)
        text[--i] = '-';
    kestrel_console_write(&text[i]);
}

} // namespace

extern "C" void abort(void)
{
    kestrel_console_write("\r\n*** abort() called: application stopped\r\n");
    kestrel_app_halt(ABORT_EXIT_CODE);
}

// newlib's assert() calls this when its condition is false.
extern "C" void __assert_func(const char *file, int line, const char *function, const char *expression)
{
    kestrel_console_write("\r\n*** abort() called: assertion \"");
    kestrel_console_write(expression != nullptr ? expression : "?");
    kestrel_console_write("\" failed at ");
    kestrel_console_write(file != nullptr ? file : "?");
    kestrel_console_write(":");
    write_number(line);
    if (function != nullptr) {
        kestrel_console_write(" in ");
        kestrel_console_write(function);
    }
    kestrel_console_write(": application stopped\r\n");
    kestrel_app_halt(ABORT_EXIT_CODE);
}
