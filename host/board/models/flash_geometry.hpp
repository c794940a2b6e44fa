// The device's program flash as the host sees it: 4 MiB at address 0 in two
// banks of 32 sectors in all. The one table of the flash controller model and
// the flash file.
#pragma once

#include <array>
#include <cstdint>

namespace kestrel::board {

// One sector of the device's flash, as the controller addresses it.
struct FlashSector {
    std::uint32_t start;
    std::uint32_t length;
    std::uint32_t bank;
    std::uint32_t number; // within its bank
};

inline constexpr std::uint32_t FLASH_BYTES = 0x00400000u;
inline constexpr std::uint32_t FLASH_SECTOR_COUNT = 32u;

namespace geometry_detail {
// Bank 0 in sectors of 16, 32, 128 and 256 KiB, bank 1 in sixteen of 128 KiB.
constexpr std::array<FlashSector, FLASH_SECTOR_COUNT> make_sectors()
{
    constexpr std::uint32_t KIB = 1024u;
    constexpr std::uint32_t bank0[16] = {16, 16, 16, 16, 16, 16, 32, 128, 128, 128, 256, 256, 256, 256, 256, 256};
    std::array<FlashSector, FLASH_SECTOR_COUNT> t{};
    std::uint32_t at = 0;
    for (std::uint32_t i = 0; i < FLASH_SECTOR_COUNT; ++i) {
        const std::uint32_t len = (i < 16 ? bank0[i] : 128u) * KIB;
        t[i] = FlashSector{at, len, i < 16 ? 0u : 1u, i % 16u};
        at += len;
    }
    return t;
}

constexpr bool contiguous(const std::array<FlashSector, FLASH_SECTOR_COUNT> &t)
{
    for (std::uint32_t i = 1; i < FLASH_SECTOR_COUNT; ++i)
        if (t[i].start != t[i - 1].start + t[i - 1].length)
            return false;
    return t[0].start == 0u;
}
} // namespace geometry_detail

inline constexpr std::array<FlashSector, FLASH_SECTOR_COUNT> FLASH_SECTORS = geometry_detail::make_sectors();
static_assert(geometry_detail::contiguous(FLASH_SECTORS), "sectors ascend from 0 without gaps");
static_assert(FLASH_SECTORS[31].start + FLASH_SECTORS[31].length == FLASH_BYTES, "the last sector ends at 4 MiB");
static_assert(FLASH_SECTORS[7].start == 0x00020000u && FLASH_SECTORS[16].start == 0x00200000u &&
                  FLASH_SECTORS[16].bank == 1u && FLASH_SECTORS[16].number == 0u,
              "the application sector and bank 1 where the device has them");

// The sector holding `address`, or nullptr outside the flash.
constexpr const FlashSector *flash_sector_at(std::uint32_t address)
{
    for (const FlashSector &s : FLASH_SECTORS)
        if (address >= s.start && address - s.start < s.length)
            return &s;
    return nullptr;
}

} // namespace kestrel::board
