// Native tests of the YMODEM packet CRC (CRC-16/XMODEM, bitwise).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ymodem_crc16.h"

namespace
{
// Copies up to the terminating zero, which is left out and so does not enter the CRC.
std::vector<unsigned char> Bytes(const char *s)
{
    std::vector<unsigned char> v;
    for (; *s != 0; s++)
    {
        v.push_back(static_cast<unsigned char>(*s));
    }
    return v;
}

// Deterministic sample data (a small LCG, not the firmware's urand).
std::vector<unsigned char> Sample(std::size_t n, std::uint32_t seed)
{
    std::vector<unsigned char> v(n);
    for (auto &b : v)
    {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 23 to 16, because the low bits of such a generator repeat after short
        // periods.
        b = static_cast<unsigned char>(seed >> 16);
    }
    return v;
}

int Crc(const std::vector<unsigned char> &v)
{
    return _cal_crc16_(v.data(), static_cast<int>(v.size()));
}

TEST(Crc16, EmptyInputReadsNothing)
{
    // A null buffer would fault if the routine touched it.
    EXPECT_EQ(_cal_crc16_(nullptr, 0), 0);
}

TEST(Crc16, KnownVectors)
{
    // The row of 128 zeros yields 0x0000 because this CRC starts at zero and applies no final
    // inversion; a different start value would break that row.
    const struct
    {
        std::vector<unsigned char> data;
        int crc;
    } cases[] = {
        {Bytes("123456789"), 0x31C3},
        {Bytes("A"), 0x58E5},
        {Bytes("Kestrel"), 0x1E97},
        {std::vector<unsigned char>(4, 0xFFu), 0x99CF},
        {std::vector<unsigned char>(128, 0u), 0x0000}, // end-of-batch header
    };
    for (const auto &c : cases)
    {
        EXPECT_EQ(Crc(c.data), c.crc) << "length " << c.data.size();
    }
}

// A packet as the sender puts it on the wire: data, CRC bits 15..8, bits 7..0.
std::vector<unsigned char> WithCrc(std::vector<unsigned char> data, bool highFirst = true)
{
    // The CRC must be taken before the two bytes are appended. The data is a copy, so the caller's
    // field stays unchanged.
    const int crc = Crc(data);
    const auto hi = static_cast<unsigned char>((crc >> 8) & 0xFF);
    const auto lo = static_cast<unsigned char>(crc & 0xFF);
    data.push_back(highFirst ? hi : lo);
    data.push_back(highFirst ? lo : hi);
    return data;
}

// Running the CRC over the data followed by its own CRC, high byte first, leaves zero, so a
// receiver can check a whole packet with one comparison.
TEST(Crc16, DataWithItsCrcChecksZeroAndEveryFlippedBitIsCaught)
{
    for (const std::size_t n : {std::size_t{1}, std::size_t{128}, std::size_t{1024}})
    {
        SCOPED_TRACE(n);
        std::vector<unsigned char> packet = WithCrc(Sample(n, static_cast<std::uint32_t>(n)));
        ASSERT_EQ(Crc(packet), 0);
        // The loop covers the two CRC bytes as well: a one-byte field makes a three-byte packet
        // and 24 flips.
        for (std::size_t bit = 0; bit < packet.size() * 8u; bit++)
        {
            packet[bit / 8u] ^= static_cast<unsigned char>(1u << (bit % 8u));
            ASSERT_NE(Crc(packet), 0) << "bit " << bit << " flipped";
            // The same XOR restores the bit, so each pass tests exactly one wrong bit.
            packet[bit / 8u] ^= static_cast<unsigned char>(1u << (bit % 8u));
        }
    }
}

TEST(Crc16, SwappedCrcBytesFailUnlessEqual)
{
    // Every one-byte field, then two longer samples; some CRCs have equal bytes.
    int equalSeen = 0;
    std::vector<std::vector<unsigned char>> fields;
    for (int b = 0; b < 256; b++)
    {
        fields.push_back({static_cast<unsigned char>(b)});
    }
    fields.push_back(Sample(128, 7u));
    fields.push_back(Sample(1024, 8u));
    for (const auto &f : fields)
    {
        const int crc = Crc(f);
        // Swapping matters only when the bytes differ. "A" has CRC 0x58E5, so E5 58 must fail,
        // while the field 0x00 has CRC 0x0000 and still passes.
        const bool equal = ((crc >> 8) & 0xFF) == (crc & 0xFF);
        equalSeen += equal ? 1 : 0;
        const int swapped = Crc(WithCrc(f, false));
        EXPECT_EQ(swapped == 0, equal) << "field of " << f.size() << " bytes, CRC " << crc;
    }
    // Ensures that the case of equal bytes was really exercised, not just allowed for.
    EXPECT_GT(equalSeen, 0) << "the sample should include a CRC with equal bytes";
}

} // namespace
