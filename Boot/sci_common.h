// Serial console common module: byte I/O on an SCI port and the conversions
// between 32-bit numbers and ASCII text.
#ifndef SCI_COMMON_H
#define SCI_COMMON_H

#include <cstdint>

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
