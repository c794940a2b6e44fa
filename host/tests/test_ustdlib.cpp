// Native tests of ustdlib: the console formatter, calendar time, text to
// number, substring search, case-insensitive comparison and urand.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ustdlib.h"

namespace
{
// Runs the ustdlib functions on the host against tables of inputs and exact expected results.
// Formatter, time and number rows each become a parameterised test, while the search and compare
// rows run in loops that use SCOPED_TRACE to name the failing row. U converts the literals to the
// unsigned char pointers the library takes. The only library state the tests touch is the random
// seed, which is captured before any test runs and set again before each checked sequence.
const unsigned char *U(const char *s)
{
    return reinterpret_cast<const unsigned char *>(s);
}

// Taken during static initialisation, before any test can call usrand or urand.
const std::uint32_t g_seedAtStart = g_ulRandomSeed;

// ---------------------------------------------------------------- formatter

struct FormatCase
{
    // Only used to label the row; the formatting itself uses the same literal inside the lambda
    // that FMT builds.
    const char *fmt;
    // A plain function pointer, so the lambda from FMT must not capture anything. Arguments in a
    // row can therefore be constants or objects with static storage, but not locals.
    int (*call)(unsigned char *buf, std::uint32_t size);
    std::uint32_t size;
    const char *stored; // what the buffer holds, up to its NUL
    // Length of the complete output without the NUL, even if the buffer held less of it.
    int result;
};

void PrintTo(const FormatCase &c, std::ostream *os)
{
    *os << '"' << c.fmt << "\" size " << c.size;
}

// A row formats `fmt` with the given arguments into a buffer of `size`.
#define FMT(fmt, ...) \
    fmt, [](unsigned char *b, std::uint32_t n) { return usnprintf(b, n, U(fmt), ##__VA_ARGS__); }

// Namespace-scope pointers like these can be named inside the capture-less lambdas of FMT.
const char *const TEN_X = "xxxxxxxxxx";
const char *const AB = "ab";
const char *const EMPTY = "";
const char *const A = "a";
const char *const X = "x";

// Large enough that no row using it is cut, and below the 128-byte test buffer, so guard bytes
// remain behind it.
constexpr std::uint32_t BIG = 64u;

// With zero fill the sign comes first: %05d of -42 gives "-0042", with space fill "  -42". Width
// 4294967306 is 2^32 + 10 and wraps to 10. For the value 7, width 65535 needs 65534 fill
// characters and is honoured, while 65536 needs 65535, so the fill is dropped and the result is 1.
// In a cut row such as "%4s%s" with size 8, 4 + 10 characters are counted as 14 but only seven are
// stored before the NUL.
const FormatCase FORMAT_CASES[] = {
    // Conversions and digits.
    {FMT(" Status: %08X\r\n", 0x5A5A5A5Au), BIG, " Status: 5a5a5a5a\r\n", 19},
    {FMT("%x", 255u), BIG, "ff", 2},
    {FMT("%p", 0x20020u), BIG, "20020", 5},
    {FMT("%x", 0xFFFFFFFFu), BIG, "ffffffff", 8},
    {FMT("%X", 0xABCDEFu), BIG, "abcdef", 6},
    {FMT("%u", 0xFFFFFFFFu), BIG, "4294967295", 10},
    {FMT("%u", 1000000000u), BIG, "1000000000", 10},
    {FMT("%d", static_cast<int>(0x80000000u)), BIG, "-2147483648", 11},
    {FMT("%d", 0), BIG, "0", 1},
    {FMT("%d", -1), BIG, "-1", 2},
    {FMT("%c", 65), BIG, "A", 1},
    {FMT("%c", 0x141), BIG, "A", 1},
    {FMT("%%"), BIG, "%", 1},
    {FMT("%s=%u%c", X, 5u, '!'), BIG, "x=5!", 4},
    // Width and fill.
    {FMT("%5d", -42), BIG, "  -42", 5},
    {FMT("%05d", -42), BIG, "-0042", 5},
    {FMT("%08d", -42), BIG, "-0000042", 8},
    {FMT("%2d", 12345), BIG, "12345", 5},
    {FMT("%3x", 0x12345u), BIG, "12345", 5},
    {FMT("%10d", 7), BIG, "         7", 10},
    {FMT("%00d", 7), BIG, "7", 1},
    {FMT("%03d", 0), BIG, "000", 3},
    {FMT("%010x", 0xABCu), BIG, "0000000abc", 10},
    {FMT("%100d", 7), 4u, "   ", 100},
    {FMT("%5c", 65), BIG, "A", 1},
    {FMT("%5%"), BIG, "%", 1},
    // The width is unsigned 32-bit and wraps; fill runs of 65535 or more are dropped.
    {FMT("%4294967306d", 7), BIG, "         7", 10},
    {FMT("%65535d", 7), 4u, "   ", 65535},
    {FMT("%65536d", 7), BIG, "7", 1},
    {FMT("%4294967295d", 7), BIG, "7", 1},
    // Strings: left-aligned, space fill, never shortened; the fill has no limit.
    {FMT("%6s", AB), BIG, "ab    ", 6},
    {FMT("%1s", TEN_X), BIG, "xxxxxxxxxx", 10},
    {FMT("%3s", EMPTY), BIG, "   ", 3},
    {FMT("%06s", AB), BIG, "ab    ", 6},
    {FMT("%70000s", AB), 8u, "ab     ", 70000},
    {FMT("%4s%s", A, TEN_X), 8u, "a   xxx", 14},
    {FMT("%s%s", TEN_X, A), 4u, "xxx", 11},
    // Unknown conversions: "ERROR", the character consumed, no argument taken.
    {FMT("%i %d", 1, 2), BIG, "ERROR 1", 7},
    {FMT("%ld", 7), BIG, "ERRORd", 6},
    {FMT("%-5d", 7), BIG, "ERROR5d", 7},
    {FMT("%.s"), BIG, "ERRORs", 6},
    {FMT("abc%"), BIG, "abcERROR", 8},
    {FMT("%7"), BIG, "ERROR", 5},
    {FMT("%07"), BIG, "ERROR", 5},
    {FMT("%q"), 3u, "ER", 5},
    // Truncation: the result always counts the whole output.
    {FMT("abcdef"), 3u, "ab", 6},
    {FMT("abc%d", 12345), 4u, "abc", 8},
    {FMT(" Status: %08X\r\n", 0x5A5A5A5Au), 1u, "", 19},
    {FMT("%06d", -12345), 6u, "-1234", 6},
    {FMT("%05d", -5), 1u, "", 5},
    {FMT("%05d", -42), 3u, "-0", 5},
    {FMT("%5d", -42), 3u, "  ", 5},
    {FMT("%5d", -42), 4u, "  -", 5},
    {FMT("%c%%%c", 'a', 'b'), 2u, "a", 3},
    // Size 0: only the terminator, at the first byte.
    {FMT("abc%d", 5), 0u, "", 4},
};

class Formatter : public ::testing::TestWithParam<FormatCase>
{
};

TEST_P(Formatter, StoresTheCutTextAndCountsTheWhole)
{
    const FormatCase &c = GetParam();
    // Guard bytes show anything written beyond the terminator.
    std::vector<unsigned char> buf(128, 0xA5u);
    // The size passed is the row's own, not that of the 128-byte buffer, so an overrun lands in
    // guard bytes instead of foreign memory.
    const int result = c.call(buf.data(), c.size);
    EXPECT_EQ(result, c.result);

    const std::size_t len = std::strlen(c.stored);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(buf.data()), len), c.stored);
    EXPECT_EQ(buf[len], 0u) << "terminator";
    // Starts right behind the terminator, so the row with size 0 also proves that nothing but the
    // first byte was touched.
    for (std::size_t i = len + 1u; i < buf.size(); i++)
    {
        ASSERT_EQ(buf[i], 0xA5u) << "byte " << i << " written behind the terminator";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Formatter, ::testing::ValuesIn(FORMAT_CASES));

TEST(Formatter, UsprintfStoresAtMost65534Characters)
{
    std::vector<unsigned char> buf(70010, 0xA5u);
    // The count is 2 + 70000 = 70002, yet storing stops after 65534 characters, with the NUL at
    // index 65534. The buffer is larger than the whole output, so index 65535 can show that
    // nothing followed.
    EXPECT_EQ(usprintf(buf.data(), U("%s%70000s"), AB, X), 70002);
    EXPECT_EQ(std::memcmp(buf.data(), "abx ", 4), 0);
    EXPECT_EQ(buf[65533], ' ');
    EXPECT_EQ(buf[65534], 0u);
    EXPECT_EQ(buf[65535], 0xA5u);

    // A short text is stored whole, as with usnprintf.
    std::vector<unsigned char> small(16, 0xA5u);
    EXPECT_EQ(usprintf(small.data(), U("%05d|%s"), -42, AB), 8);
    EXPECT_STREQ(reinterpret_cast<const char *>(small.data()), "-0042|ab");
}

// ------------------------------------------------------------ calendar time

struct TimeCase
{
    std::uint32_t t;
    // Month and weekday count from 0, with Sunday as 0, and the day of the month from 1: second 0
    // is Thursday, 1 January 1970, written as mon 0, mday 1, wday 4.
    unsigned year, mon, mday, wday, hour, min, sec;
};

void PrintTo(const TimeCase &c, std::ostream *os)
{
    *os << c.t;
}

// Most rows sit on the edge of a day. 68169600 is 789 days of 86400 seconds: 730 up to 1 January
// 1972, then 59 more, which is 29 February; one second less is still the 28th. 2147483648 no
// longer fits a signed 32-bit value. After February 2100 only the date lags, not the weekday: the
// last row expects 6 February with weekday 0, where the Gregorian calendar has Sunday the 7th.
const TimeCase TIME_CASES[] = {
    {0u, 1970, 0, 1, 4, 0, 0, 0},
    {63072000u, 1972, 0, 1, 6, 0, 0, 0},
    {68169599u, 1972, 1, 28, 1, 23, 59, 59},
    {68169600u, 1972, 1, 29, 2, 0, 0, 0},
    {68256000u, 1972, 2, 1, 3, 0, 0, 0},
    {94694399u, 1972, 11, 31, 0, 23, 59, 59},
    {94694400u, 1973, 0, 1, 1, 0, 0, 0},
    {951782400u, 2000, 1, 29, 2, 0, 0, 0},
    {951868800u, 2000, 2, 1, 3, 0, 0, 0},
    {2147483648u, 2038, 0, 19, 2, 3, 14, 8},
    // No century rule: 2100 gets a 29 February and the date lags from then on.
    {4107542399u, 2100, 1, 28, 0, 23, 59, 59},
    {4107542400u, 2100, 1, 29, 1, 0, 0, 0},
    {0xFFFFFFFFu, 2106, 1, 6, 0, 6, 28, 15},
};

class LocalTime : public ::testing::TestWithParam<TimeCase>
{
};

TEST_P(LocalTime, BreaksDownSeconds)
{
    const TimeCase &c = GetParam();
    tTime tm;
    // A field that ulocaltime left unwritten would keep 0xEE, a value no row expects.
    std::memset(&tm, 0xEE, sizeof tm);
    ulocaltime(c.t, &tm);
    EXPECT_EQ(tm.usYear, c.year);
    EXPECT_EQ(tm.ucMon, c.mon);
    EXPECT_EQ(tm.ucMday, c.mday);
    EXPECT_EQ(tm.ucWday, c.wday);
    EXPECT_EQ(tm.ucHour, c.hour);
    EXPECT_EQ(tm.ucMin, c.min);
    EXPECT_EQ(tm.ucSec, c.sec);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalTime, ::testing::ValuesIn(TIME_CASES));

// ------------------------------------------------------------- text to number

struct StrToULCase
{
    const char *text;
    int base;
    std::uint32_t value;
    std::ptrdiff_t end; // offset of the stored end position
};

void PrintTo(const StrToULCase &c, std::ostream *os)
{
    *os << '"' << c.text << "\" base " << c.base;
}

// Negative input wraps modulo 2^32, so "-5" becomes 0xFFFFFFFB, and 4294967296 wraps to 0 with all
// ten digits consumed. Base 0 picks the base from the prefix: "09" is octal, so it stops at the 9
// with value 0 and end 1. In base 36 the x is a digit: 33 * 1296 + 1 * 36 + 10 = 42814. Space and
// tab are skipped as blanks, a newline is not.
const StrToULCase STRTOUL_CASES[] = {
    {"  -5", 10, 0xFFFFFFFBu, 4},
    {"\t +12abc", 10, 12u, 5},
    {"0x1A", 0, 26u, 4},
    {"0x1A", 16, 26u, 4},
    {"0XfF", 0, 255u, 4},
    {"ff", 16, 255u, 2},
    {"0x1A", 10, 0u, 1},
    {"0x1A", 36, 42814u, 4},
    {"-0x10", 0, 0xFFFFFFF0u, 5},
    {"017", 0, 15u, 3},
    {"09", 0, 0u, 1},
    {"19", 0, 19u, 2},
    {"zz", 36, 1295u, 2},
    {"ZZ", 36, 1295u, 2},
    {"1012", 2, 5u, 3},
    {"4294967295", 10, 0xFFFFFFFFu, 10},
    {"4294967296", 10, 0u, 10},
    // No digit: the end is the very start, before blanks and sign.
    {"xyz", 10, 0u, 0},
    {"0xg", 16, 0u, 0},
    {"  -", 10, 0u, 0},
    {"", 0, 0u, 0},
    {"\n5", 10, 0u, 0},
};

class StrToUL : public ::testing::TestWithParam<StrToULCase>
{
};

TEST_P(StrToUL, ValueAndEnd)
{
    const StrToULCase &c = GetParam();
    const unsigned char *end = nullptr;
    EXPECT_EQ(ustrtoul(U(c.text), &end, c.base), c.value);
    EXPECT_EQ(end - U(c.text), c.end);
    // The end pointer is optional; null must give the same value.
    EXPECT_EQ(ustrtoul(U(c.text), nullptr, c.base), c.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, StrToUL, ::testing::ValuesIn(STRTOUL_CASES));

// ------------------------------------------------------- search and compare

struct SearchCase
{
    const char *haystack;
    const char *needle;
    std::ptrdiff_t at; // -1: not found
};

// An empty needle is found at 0 in "hello" but not in an empty haystack. "aaab" / "aab" needs a
// restart at the second character after a partial match at the first.
const SearchCase SEARCH_CASES[] = {
    {"hello", "ll", 2},    {"hello", "lo", 3},      {"hello", "h", 0},
    {"hello", "loo", -1},  {"hello", "hello!", -1}, {"aaab", "aab", 1},
    {"abc", "d", -1},      {"hello", "", 0},        {"", "", -1},
    {"", "a", -1},         {"Hello", "hello", -1},
};

TEST(Ustrstr, FindsTheFirstOccurrence)
{
    for (const SearchCase &c : SEARCH_CASES)
    {
        SCOPED_TRACE(std::string(c.haystack) + " / " + c.needle);
        const unsigned char *found = ustrstr(U(c.haystack), U(c.needle));
        if (c.at < 0)
        {
            EXPECT_EQ(found, nullptr);
        }
        else
        {
            // Compares addresses, not text: the result must point into the haystack passed in.
            EXPECT_EQ(found, U(c.haystack) + c.at);
        }
    }
}

struct CompareCase
{
    const char *a;
    const char *b;
    int count; // INT32_MIN: ustrcasecmp
    // Compared exactly, so the functions must return -1, 0 or 1 and not just any value of the
    // right sign.
    int expect;
};

// A marker that selects ustrcasecmp and is never passed as a count. It cannot be just any negative
// number, because negative counts such as -5 are cases of their own.
constexpr int CASECMP = INT32_MIN;

// With count 2, "ABC" and "abd" are equal; the third character makes it -1. A string that ends
// first is the smaller one, and a count beyond both ends does no harm. '_' against 'A' shows the
// direction of folding: 0x5F is below 0x61, whereas folding to upper case would compare it with
// 0x41 and give 1.
const CompareCase COMPARE_CASES[] = {
    {"ABC", "abd", 2, 0},
    {"ABC", "abd", 3, -1},
    {"abd", "ABC", 3, 1},
    {"ab", "abc", 3, -1},
    {"ab", "abc", 100, -1},
    {"abc", "ab", 4, 1},
    {"abc", "xyz", 0, 0},
    {"", "", 5, 0},
    {"same", "SAME", 100, 0},
    // A negative count is no limit.
    {"aaaaaaaaaaB", "AAAAAAAAAAc", -5, -1},
    // Only A-Z fold: '_' (0x5F) lies below 'a' (0x61), and bytes above 127 stay.
    {"_", "A", 1, -1},
    {"\xC4", "\xE4", 1, -1},
    {"\xE4", "\xC4", 1, 1},
    {"Hello", "hELLO", CASECMP, 0},
    {"a", "B", CASECMP, -1},
    {"B", "a", CASECMP, 1},
    {"abc", "ABCD", CASECMP, -1},
    {"", "", CASECMP, 0},
};

TEST(Ustrnicmp, ComparesFolded)
{
    for (const CompareCase &c : COMPARE_CASES)
    {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b + " count " + std::to_string(c.count));
        const int r = (c.count == CASECMP) ? ustrcasecmp(U(c.a), U(c.b))
                                           : ustrnicmp(U(c.a), U(c.b), c.count);
        EXPECT_EQ(r, c.expect);
    }
}

// ------------------------------------------------------------------ urand

TEST(Urand, SequenceFromResetAndFromSeedZero)
{
    EXPECT_EQ(g_seedAtStart, 1u) << "seed before any call";

    // Sets the seed explicitly so that the sequence does not depend on earlier calls. The three
    // values then depend on their order, as each call advances the seed.
    usrand(g_seedAtStart);
    EXPECT_EQ(urand(), 1015568748);
    EXPECT_EQ(urand(), 1586005467);
    // The result is signed: this is the bit pattern of 2165703038.
    EXPECT_EQ(urand(), -2129264258);

    usrand(0u);
    EXPECT_EQ(urand(), 1013904223);
    // The value just returned is also the new seed, so this must be read before another urand
    // call.
    EXPECT_EQ(g_ulRandomSeed, 1013904223u);
}

} // namespace
