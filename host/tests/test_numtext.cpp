// Native tests of the number/text conversions Str2Int, U32toStr and Int2Str.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "sci_common.h"

namespace
{
// Only the pointer's type changes, since the routines take unsigned text; nothing is copied.
const unsigned char *U(const char *s)
{
    return reinterpret_cast<const unsigned char *>(s);
}

// Copies up to the terminator, so the string outlives a later U32toStr call that overwrites the
// static buffer.
std::string S(const unsigned char *s)
{
    return reinterpret_cast<const char *>(s);
}

struct Str2IntCase
{
    const char *text;
    bool valid;
    // Not compared when valid is false.
    std::uint32_t value; // 32-bit pattern stored in the int
};

void PrintTo(const Str2IntCase &c, std::ostream *os)
{
    *os << '"' << c.text << '"';
}

// Values wrap modulo 2^32: 9999999999 less twice 4294967296 leaves 1410065407, and 4194304k is
// 2^22 times 2^10, which wraps to 0. Length is limited by digits, not by value: ten decimal or
// eight hexadecimal digits pass, one more is refused. A k or M after decimal digits ends the
// number, so what follows it is ignored, as in 5k-junk; after hexadecimal digits it is invalid.
const Str2IntCase STR2INT_CASES[] = {
    // Decimal.
    {"", true, 0u},
    {"0", true, 0u},
    {"007", true, 7u},
    {"1234567890", true, 1234567890u},
    {"4294967295", true, 0xFFFFFFFFu},
    {"4294967296", true, 0u},
    {"9999999999", true, 1410065407u},
    {"1k", true, 1024u},
    {"1K", true, 1024u},
    {"3M", true, 3145728u},
    {"2m", true, 2097152u},
    {"64kB", true, 65536u},
    {"5k-junk", true, 5120u},
    {"4194304k", true, 0u},
    {"0k", true, 0u},
    // Hexadecimal.
    {"0x0", true, 0u},
    {"0X1f", true, 31u},
    {"0xFFFFFFFF", true, 0xFFFFFFFFu},
    {"0xaBcDeF12", true, 0xABCDEF12u},
    {"0x00000001", true, 1u},
    // Invalid.
    {"0x", false, 0u},
    {"0x123456789", false, 0u},
    {"12345678901", false, 0u},
    {"k", false, 0u},
    {"M", false, 0u},
    {"1.5k", false, 0u},
    {"-5", false, 0u},
    {"+5", false, 0u},
    {" 5", false, 0u},
    {"5 ", false, 0u},
    {"0x1k", false, 0u},
    {"0x1M", false, 0u},
    {"0xg", false, 0u},
    {"0x 1", false, 0u},
    {"12a", false, 0u},
};

class Str2IntTable : public ::testing::TestWithParam<Str2IntCase>
{
};

TEST_P(Str2IntTable, ValidityAndValue)
{
    const Str2IntCase &c = GetParam();
    // Equals no value in the table, so a valid text whose result was never stored fails too.
    constexpr int UNTOUCHED = 0x5EED5EED;
    int target = UNTOUCHED;
    EXPECT_EQ(Str2Int(U(c.text), &target), c.valid ? 1u : 0u);
    if (c.valid)
    {
        // Compared as unsigned because patterns from 0x80000000 up are negative in the int.
        EXPECT_EQ(static_cast<std::uint32_t>(target), c.value);
    }
    else
    {
        EXPECT_EQ(target, UNTOUCHED) << "an invalid text must leave the target alone";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Str2IntTable, ::testing::ValuesIn(STR2INT_CASES));

TEST(U32toStr, TextWithoutLeadingZeros)
{
    const struct
    {
        std::uint32_t v;
        const char *text;
    } cases[] = {{7u, "7"}, {10u, "10"}, {123u, "123"}, {1000000000u, "1000000000"},
                 {4294967295u, "4294967295"}};
    for (const auto &c : cases)
    {
        EXPECT_EQ(S(U32toStr(c.v)), c.text);
    }
}

TEST(U32toStr, StaticBufferAndSeparateZero)
{
    // All ten places: the start of the buffer; one digit: its last place.
    const unsigned char *full = U32toStr(4294967295u);
    const unsigned char *one = U32toStr(7u);
    // Digits are right-aligned: ten fill offsets 0 to 9, a single one sits at offset 9, and the
    // terminator stays at offset 10.
    EXPECT_EQ(one, full + 9);
    EXPECT_EQ(one[1], 0u);

    // A second call overwrites the text of the first.
    const unsigned char *first = U32toStr(12345u);
    const unsigned char *second = U32toStr(98765u);
    // The pointers match only because both numbers have five digits and so start at offset 5.
    EXPECT_EQ(first, second);
    EXPECT_EQ(S(first), "98765");

    // Zero comes from a constant outside the buffer, which later calls leave alone.
    const unsigned char *zero = U32toStr(0u);
    EXPECT_EQ(S(zero), "0");
    // Compared as integers, because ordering pointers to unrelated objects is unspecified in C++.
    const auto at = reinterpret_cast<std::uintptr_t>(zero);
    const auto base = reinterpret_cast<std::uintptr_t>(full);
    EXPECT_TRUE(at < base || at > base + 10u) << "zero must not live in the buffer";
    // Ten digits rewrite every digit place, so a zero text kept there would be lost.
    U32toStr(4294967295u);
    EXPECT_EQ(S(zero), "0");
    EXPECT_EQ(U32toStr(0u), zero);
}

TEST(Int2Str, DigitsWithoutTerminator)
{
    const struct
    {
        int v;
        // Negative input is expected as its unsigned 32-bit pattern, so -1 gives 4294967295.
        const char *text;
    } cases[] = {{0, "0"},
                 {7, "7"},
                 {100, "100"},
                 {12345, "12345"},
                 {1000000000, "1000000000"},
                 {1000000001, "1000000001"},
                 {-1, "4294967295"},
                 {static_cast<int>(0x80000000u), "2147483648"}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.text);
        unsigned char buf[16];
        // The fill is neither a digit nor a terminator, so any byte written past the text shows;
        // the longest text, ten digits, leaves six guard bytes.
        std::memset(buf, 0xA5, sizeof buf);
        Int2Str(buf, c.v);
        const std::size_t len = std::strlen(c.text);
        EXPECT_EQ(std::memcmp(buf, c.text, len), 0);
        for (std::size_t i = len; i < sizeof buf; i++)
        {
            EXPECT_EQ(buf[i], 0xA5u) << "byte " << i << " written";
        }
    }
}

} // namespace
