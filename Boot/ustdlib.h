// Kestrel's own small C library: the console formatter and a few string,
// calendar and pseudo-random helpers. 32-bit quantities are std::uint32_t, so
// a native build gives the device's results.
#ifndef USTDLIB_H
#define USTDLIB_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Broken-down calendar time. Field order and widths are part of the interface.
struct tTime
{
    std::uint16_t usYear; // full year, e.g. 1970
    std::uint8_t ucMon;   // 0..11, 0 = January
    std::uint8_t ucMday;  // 1..31
    std::uint8_t ucWday;  // 0..6, 0 = Sunday
    std::uint8_t ucHour;  // 0..23
    std::uint8_t ucMin;   // 0..59
    std::uint8_t ucSec;   // 0..59
};
static_assert(sizeof(tTime) == 8u, "tTime is eight bytes");
static_assert(offsetof(tTime, usYear) == 0u && offsetof(tTime, ucMon) == 2u &&
                  offsetof(tTime, ucMday) == 3u && offsetof(tTime, ucWday) == 4u &&
                  offsetof(tTime, ucHour) == 5u && offsetof(tTime, ucMin) == 6u &&
                  offsetof(tTime, ucSec) == 7u,
              "tTime field offsets");

// Digits of every numeric conversion (always lower case).
extern const unsigned char *const g_pcHex;

// Days of a common year before the first of each month.
extern const std::int16_t g_psDaysToMonth[12];

// State of urand(); 1 from reset.
extern std::uint32_t g_ulRandomSeed;

// Formats into pcBuf, storing at most ulSize - 1 characters and always a NUL
// (also for ulSize 0). Returns the length of the complete output, stored or not.
// Grammar: %[0][width]{c,d,p,s,u,x,X,%}; each argument is one 32-bit word.
int uvsnprintf(unsigned char *pcBuf, std::uint32_t ulSize, const unsigned char *pcString,
               va_list vaArgP);
int usnprintf(unsigned char *pcBuf, std::uint32_t ulSize, const unsigned char *pcString, ...);
// As usnprintf with the size 0xFFFF.
int usprintf(unsigned char *pcBuf, const unsigned char *pcString, ...);

// Seconds since 1970-01-01 00:00:00 to calendar time; every fourth year from
// 1968 is a leap year (no century rule).
void ulocaltime(std::uint32_t ulTime, tTime *psTime);

// Text to number in iBase (0: 0x prefix hex, leading 0 octal, else decimal);
// wraps modulo 2^32. *ppcStrRet (if given) gets the end, or pcStr if no digit.
std::uint32_t ustrtoul(const unsigned char *pcStr, const unsigned char **ppcStrRet, int iBase);

// First occurrence of pcNeedle in pcHaystack, or nullptr.
unsigned char *ustrstr(const unsigned char *pcHaystack, const unsigned char *pcNeedle);

// Case-insensitive comparisons (A-Z only); -1, 0 or 1. A negative iCount is no limit.
int ustrnicmp(const unsigned char *pcStr1, const unsigned char *pcStr2, int iCount);
int ustrcasecmp(const unsigned char *pcStr1, const unsigned char *pcStr2);

// Linear congruential generator over g_ulRandomSeed.
void usrand(std::uint32_t ulSeed);
int urand(void);

#endif // USTDLIB_H
