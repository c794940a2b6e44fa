// The application image a file describes, shared by the board and the loader:
// its bytes from the application's first word on, checked against the region.
#pragma once

#include "elf_image.hpp"

#include <cstdint>
#include <vector>

namespace kestrel::board {

constexpr std::uint32_t APP_IMAGE_START = 0x00020020u; // the application's vector table
constexpr std::uint32_t APP_IMAGE_END = 0x00400000u;   // the end of flash
constexpr std::uint32_t APP_IMAGE_MAX = APP_IMAGE_END - APP_IMAGE_START;

// Flash ECC, where an ELF file may place segments the board does not model.
constexpr bool is_flash_ecc(std::uint32_t address) { return address >= 0xF0400000u && address < 0xF0480000u; }

// A raw file as it is; an ELF file by the load addresses of its segments,
// which must lie in the application region with one linked at its start, gaps
// filled with 0xFF (erased flash), flash ECC segments skipped. Throws
// std::runtime_error with one line naming the file for an image that is
// empty, too large or linked elsewhere.
std::vector<std::uint8_t> application_image(const ElfImage &img);

} // namespace kestrel::board
