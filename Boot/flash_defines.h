// Records that describe the internal program flash: one per sector and one per
// bank, and the sector table that the flash block operations work from.
#ifndef FLASH_DEFINES_H
#define FLASH_DEFINES_H

#include <cstddef>
#include <cstdint>

// One flash sector. Five 32-bit fields; the layout is fixed.
typedef struct Sectors {
    void *start;                   // first byte in the processor's address space
    std::uint32_t length;          // bytes
    std::uint32_t bankNumber;      // 0 or 1
    std::uint32_t sectorNumber;    // within its bank, 0 to 15
    std::uint32_t FlashBaseAddress; // register base of the serving flash module controller
} SECTORS;

// One flash bank. The system keeps no table of these; the sector rows carry the bank.
typedef struct Banks {
    void *start;
    std::uint32_t length;
    std::uint32_t bankNumber;
    std::uint32_t FlashBaseAddress;
    std::uint32_t numOfSectors;
} BANKS;

#if !defined(KESTREL_HOST_BUILD)
static_assert(sizeof(void *) == 4, "flash records are laid out for 32-bit addresses");
static_assert(sizeof(SECTORS) == 20 && offsetof(SECTORS, length) == 4 &&
              offsetof(SECTORS, bankNumber) == 8 && offsetof(SECTORS, sectorNumber) == 12 &&
              offsetof(SECTORS, FlashBaseAddress) == 16, "SECTORS layout");
static_assert(sizeof(BANKS) == 20 && offsetof(BANKS, length) == 4 &&
              offsetof(BANKS, bankNumber) == 8 && offsetof(BANKS, FlashBaseAddress) == 12 &&
              offsetof(BANKS, numOfSectors) == 16, "BANKS layout");
#endif

constexpr std::uint32_t FLASH_SECTOR_COUNT = 32u;
constexpr std::uint32_t FLASH_BANK_COUNT = 2u;

// The whole flash, 32 rows in ascending, contiguous order from 0 to 4 MiB.
// Lives in the RAM-resident flash code section; nothing writes it.
extern SECTORS flash_sector[FLASH_SECTOR_COUNT];

#endif // FLASH_DEFINES_H
