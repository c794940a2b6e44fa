// Compile-time configuration of the bootloader: addresses, marks and poll counts.
#ifndef BL_CONFIG_H
#define BL_CONFIG_H

#include <cstdint>

// Application status block (32 bytes) and application image in flash sector 7.
constexpr std::uint32_t APP_STATUS_ADDRESS = 0x00020000u;
constexpr std::uint32_t APP_START_ADDRESS  = 0x00020020u;
constexpr std::uint32_t UPDATE_VALID_MARK  = 0x5A5A5A5Au;

// Waits are counts of receiver polls, not times.
constexpr std::uint32_t AUTOBOOT_TIMEOUT_POLLS = 0x900000u;
constexpr std::uint32_t BYTE_TIMEOUT           = 0x480000u;

static_assert(APP_START_ADDRESS == APP_STATUS_ADDRESS + 32u, "the image follows its status block");

#endif // BL_CONFIG_H
