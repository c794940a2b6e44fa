// The message of the default exception handlers: which exception, and the
// address of the instruction, on SCI1. Runs on the bootloader's small mode
// stacks, so it formats by hand, without the C library.
#include "kestrel_board.h"

#include <cstdint>

namespace {

const char *const EXCEPTION_NAMES[] = {
    "undefined instruction", "SVC", "prefetch abort", "data abort", "reserved exception", "IRQ", "FIQ",
};

} // namespace

// `kind` indexes the names above (the start-up's numbering).
extern "C" void app_unhandled_exception(std::uint32_t kind, std::uint32_t address)
{
    static const char HEX[] = "0123456789ABCDEF";
    char text[] = "0x00000000";
    for (int i = 0; i < 8; ++i)
        text[9 - i] = HEX[(address >> (4 * i)) & 0xFu];
    kestrel_console_write("\r\n*** Unhandled ");
    kestrel_console_write(kind < sizeof EXCEPTION_NAMES / sizeof EXCEPTION_NAMES[0] ? EXCEPTION_NAMES[kind]
                                                                                       : "exception");
    kestrel_console_write(" at ");
    kestrel_console_write(text);
    kestrel_console_write(": application stopped\r\n");
}
