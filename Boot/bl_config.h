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

// After a failed or cancelled transfer the line must have been quiet this
// long before the menu speaks again, so that the peer has stopped and its last
// bytes (a cancel sequence, a resent packet) never reach the menu as keys.
// About a second on the device: a poll of FLR there costs about 18 cycles at
// 150 MHz (the peripheral bus runs at VCLK), some 8 million polls a second.
constexpr std::uint32_t LINE_QUIET_POLLS = 0x800000u;
// The wait drops at most this many bytes, so a peer that never stops cannot
// keep the menu away for ever (about four 1024-byte packets).
constexpr std::uint32_t LINE_DRAIN_MAX_BYTES = 4096u;
// A menu key with another byte behind it within this many polls is no
// keypress but part of a burst. About 1 ms on the device (some ten character
// times at 115200 baud); a person's keys come tens of milliseconds apart.
constexpr std::uint32_t KEY_ALONE_POLLS = 0x2000u;
// Before a damaged packet is asked for again, the rest of it is dropped: the
// line must be quiet this long, about 30 ms on the device (some 300 character
// times at 115200 baud, far shorter than a sender's retry timeout).
constexpr std::uint32_t PACKET_PURGE_POLLS = 0x40000u;

static_assert(APP_START_ADDRESS == APP_STATUS_ADDRESS + 32u, "the image follows its status block");

#endif // BL_CONFIG_H
