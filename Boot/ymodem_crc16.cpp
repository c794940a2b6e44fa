// Packet CRC of the YMODEM transfers, computed bit by bit: no table, no state,
// nothing read but the buffer.
#include "ymodem_crc16.h"

#include <cstdint>

namespace
{
constexpr std::uint32_t CRC16_POLY = 0x1021u;

// The one implementation: the firmware routine below and the compile-time
// check both go through it.
constexpr std::uint32_t crc16_bitwise(const unsigned char *buffer, int length)
{
    std::uint32_t crc = 0u;
    for (int i = 0; i < length; i++)
    {
        crc ^= static_cast<std::uint32_t>(buffer[i]) << 8;
        // Written out, the eight steps of a byte are one run of conditional
        // instructions without a branch between them.
#pragma GCC unroll 8
        for (int bit = 0; bit < 8; bit++)
        {
            if ((crc & 0x8000u) != 0u)
            {
                crc = (crc << 1) ^ CRC16_POLY;
            }
            else
            {
                crc <<= 1;
            }
        }
    }
    // Bits shifted out above bit 15 never act back on the CRC; drop them so
    // callers get the 16-bit value alone.
    return crc & 0xFFFFu;
}

constexpr unsigned char CHECK_TEXT[] = "123456789";
static_assert(crc16_bitwise(CHECK_TEXT, 9) == 0x31C3u, "CRC-16/XMODEM check value");
constexpr unsigned char CHECK_WITH_CRC[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0x31u, 0xC3u};
static_assert(crc16_bitwise(CHECK_WITH_CRC, 11) == 0u, "data followed by its CRC, high byte first, gives 0");
static_assert(crc16_bitwise(nullptr, 0) == 0u, "empty input gives 0");
} // namespace

int _cal_crc16_(const unsigned char *buffer, int length)
{
    return static_cast<int>(crc16_bitwise(buffer, length));
}
