// Console output on SCI1: raw buffer send and formatted print.
#ifndef UARTSTDIO_H
#define UARTSTDIO_H

#include <cstdint>

// Sends `length` bytes on SCI1; returns `length` once the last is in TD.
std::int32_t uartWrite(std::uint8_t *p_data, std::uint32_t length);

// Formats into a 256-byte stack buffer and sends at most 254 characters on
// SCI1; returns the number sent.
std::int32_t uPrintf(const unsigned char *fmt, ...);

#endif // UARTSTDIO_H
