// The cross-built CRC and number-text routines, called by symbol on the
// virtual board, must give what the native build gives: the device's int and
// unsigned long widths are the ones that count.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "sci_common.h"
#include "ymodem_crc16.h"

namespace
{
using kestrel::board::Board;

// An address no memory or model claims: a strict board stops on any access.
constexpr std::uint32_t UNCLAIMED = 0x50000000u;

// Every test gets a board of its own. Put places input in scratch RAM, and Call runs a firmware
// routine on it and hands back r0, which the test compares with the same routine built for the
// host.
class PureOnBoard : public ::testing::Test
{
protected:
    // The scratch start is rounded up to a multiple of 256, so an end of 0x1234 gives 0x1300 and
    // 0x1300 stays as it is; word accesses at multiples of 4 from it are aligned.
    void SetUp() override
    {
        board_ = kestrel::test::make_board({}, false);
        // Scratch RAM above everything the firmware links there.
        scratch_ = (board_->images().address_of("__ram_end__") + 0xFFu) & ~0xFFu;
    }

    // Returns the board address, ready to pass to Call. A later Put at the same offset overwrites
    // the earlier bytes.
    std::uint32_t Put(std::uint32_t offset, const std::vector<std::uint8_t> &bytes)
    {
        board_->memory().write_memory(scratch_ + offset, bytes);
        return scratch_ + offset;
    }

    // Each call is bounded in emulated instructions, with a wall-clock backstop.
    std::uint32_t Call(const char *name, const std::vector<std::uint32_t> &args)
    {
        const kestrel::board::CallResult r = board_->machine().call(
            board_->images().address_of(name), args, kestrel::test::limits(2'000'000, std::chrono::seconds(30)));
        // A failed call does not end the test: r0 is still returned, so the caller's own
        // comparison may fail as well.
        EXPECT_TRUE(r.ok()) << name << ": " << r.run;
        return r.r0;
    }

    std::unique_ptr<Board> board_;
    std::uint32_t scratch_ = 0;
};

std::vector<std::uint8_t> Sample(std::size_t n, std::uint32_t seed)
{
    std::vector<std::uint8_t> v(n);
    for (auto &b : v)
    {
        // Unsigned arithmetic wraps at 32 bits, so a seed gives the same bytes on each run. Bits
        // 16 to 23 are taken because the low bits of such a generator repeat quickly; seed 3
        // starts with 0x53.
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    return v;
}

std::vector<std::uint8_t> Text(const char *s)
{
    // The terminating NUL is copied too, so "" still gives one byte.
    return std::vector<std::uint8_t>(s, s + std::strlen(s) + 1u);
}

TEST_F(PureOnBoard, CrcMatchesNative)
{
    // Length 0 reads nothing: the buffer is an address the board would stop on.
    EXPECT_EQ(Call("_cal_crc16_", {UNCLAIMED, 0u}), 0u);

    std::vector<std::uint8_t> packet = Sample(1024, 3u);
    const int crc = _cal_crc16_(packet.data(), 1024);
    // The CRC follows the data high byte first, making a field of 1026 bytes; the damaged copy
    // differs in one data bit.
    packet.push_back(static_cast<std::uint8_t>(crc >> 8));
    packet.push_back(static_cast<std::uint8_t>(crc));
    std::vector<std::uint8_t> damaged = packet;
    damaged[517] ^= 0x10u;

    const std::vector<std::vector<std::uint8_t>> fields = {
        {'1', '2', '3', '4', '5', '6', '7', '8', '9'},
        std::vector<std::uint8_t>(128, 0u),
        std::vector<std::uint8_t>(1024, 0xFFu),
        packet,
        damaged,
    };
    for (const auto &f : fields)
    {
        const std::uint32_t at = Put(0u, f);
        const auto native = static_cast<std::uint32_t>(_cal_crc16_(f.data(), static_cast<int>(f.size())));
        EXPECT_EQ(Call("_cal_crc16_", {at, static_cast<std::uint32_t>(f.size())}), native)
            << "field of " << f.size() << " bytes";
    }
}

TEST_F(PureOnBoard, Str2IntMatchesNative)
{
    const char *const texts[] = {"",         "007",         "1234567890", "4294967295", "4294967296",
                                 "9999999999", "4194304k",  "3M",         "64kB",       "0X1f",
                                 "0xFFFFFFFF", "0x",        "0x123456789", "12345678901", "-5",
                                 "1.5k",       "0x1k"};
    // Both targets start with this pattern, so a routine that leaves its target alone on one side
    // but writes it on the other shows up.
    constexpr std::uint32_t UNTOUCHED = 0x5EED5EEDu;
    for (const char *t : texts)
    {
        SCOPED_TRACE(std::string("\"") + t + "\"");
        int native = static_cast<int>(UNTOUCHED);
        const std::uint32_t nativeOk = Str2Int(reinterpret_cast<const unsigned char *>(t), &native);

        const std::uint32_t text = Put(0u, Text(t));
        // The longest texts take 12 bytes with their NUL, well short of offset 64.
        const std::uint32_t target = scratch_ + 64u;
        board_->memory().write_u32(target, UNTOUCHED);
        EXPECT_EQ(Call("Str2Int", {text, target}), nativeOk);
        EXPECT_EQ(board_->memory().read_u32(target), static_cast<std::uint32_t>(native));
    }
}

TEST_F(PureOnBoard, U32toStrMatchesNative)
{
    for (const std::uint32_t v : {0u, 7u, 1000000000u, 4294967295u})
    {
        SCOPED_TRACE(v);
        const std::uint32_t at = Call("U32toStr", {v});
        // Ten digits for 4294967295 and the NUL make 11 bytes; shorter texts are cut at their
        // first zero byte.
        const std::vector<std::uint8_t> got = board_->memory().read_memory(at, 11u);
        const std::string text(got.begin(), std::find(got.begin(), got.end(), 0u));
        EXPECT_EQ(text, reinterpret_cast<const char *>(U32toStr(v)));
    }
}

} // namespace
