// Serial console common module: byte I/O on an SCI port and the conversions
// between 32-bit numbers and ASCII text.
#ifndef SCI_COMMON_H
#define SCI_COMMON_H

#include <cstdint>

#include "HL_reg_map.h"

// --- Byte I/O on one SCI port, by polling FLR ---

// Waits without limit for a received byte and returns it.
unsigned char UART_getKey(sciBASE_t *sci);
// Polls RXRDY at most `timeout` times; the byte (0..255) or -1. A timeout of 0
// returns -1 without touching the port.
int UART_getChar(sciBASE_t *sci, std::uint32_t timeout);
// As UART_getChar, the byte stored through c (0 after every empty poll); 0 or -1.
int UART_rxByte(sciBASE_t *sci, unsigned char *c, std::uint32_t timeout);
// Reads and drops received bytes until none has arrived for `quietPolls`
// polls, or `maxBytes` have been dropped; returns how many were dropped.
std::uint32_t UART_drainInput(sciBASE_t *sci, std::uint32_t quietPolls, std::uint32_t maxBytes);
// Waits for TX empty, then sends the low 8 bits of c; always 0.
std::uint32_t UART_txByte(sciBASE_t *sci, int c);
// As UART_txByte without a result.
void UART_putChar(sciBASE_t *sci, int c);
// Sends the bytes of s up to its NUL, untranslated.
void UART_putString(sciBASE_t *sci, unsigned char *s);
// Sends data as eight upper-case hex digits, waiting for TXRDY before each.
void UART_send32BitData(sciBASE_t *sci, std::uint32_t data);

// --- Numeric text (all arithmetic unsigned 32-bit, wrapping) ---

// Decimal text (at most 10 digits, optional k/K = *1024 or m/M = *1048576
// suffix after the first character) or 0x/0X hex text (at most 8 digits).
// Returns 1 and stores the 32-bit pattern through intnum when the text is
// valid; returns 0 and leaves *intnum untouched otherwise.
std::uint32_t Str2Int(const unsigned char *inputstr, int *intnum);

// Decimal text of val without leading zeros. The text lives in a static buffer
// that the next call overwrites (for 0 a separate constant is returned).
const unsigned char *U32toStr(std::uint32_t val);

// Decimal digits of intnum, taken as unsigned 32-bit, into str (room for 10);
// no terminator is written.
void Int2Str(unsigned char *str, int intnum);

#endif // SCI_COMMON_H
