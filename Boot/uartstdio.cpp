// Console output on SCI1: raw buffer send and formatted print.
#include "uartstdio.h"

#include <cstdarg>

#include "HL_sci.h"
#include "ustdlib.h"

namespace {
constexpr std::uint32_t PRINT_BUFFER = 256u;
constexpr std::uint32_t PRINT_SIZE = 255u; // passed to the formatter: 254 characters and the NUL
constexpr std::uint32_t PRINT_MAX_SENT = PRINT_SIZE - 1u;
static_assert(PRINT_SIZE < PRINT_BUFFER);
} // namespace

std::int32_t uartWrite(std::uint8_t *p_data, std::uint32_t length)
{
    sciSend(sciREG1, length, p_data);
    return static_cast<std::int32_t>(length);
}

std::int32_t uPrintf(const unsigned char *fmt, ...)
{
    unsigned char buf[PRINT_BUFFER];
    va_list args;
    va_start(args, fmt);
    const int n = uvsnprintf(buf, PRINT_SIZE, fmt, args);
    va_end(args);
    std::uint32_t sent = static_cast<std::uint32_t>(n);
    if (sent > PRINT_MAX_SENT) {
        sent = PRINT_MAX_SENT;
    }
    uartWrite(buf, sent);
    return static_cast<std::int32_t>(sent);
}
