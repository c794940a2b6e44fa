// The application image a file describes, shared by the board and the loader:
// its bytes from the application's first word on, checked by the rules the
// bootloader applies before it starts an application.
#pragma once

#include "elf_image.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::board {

constexpr std::uint32_t BOOT_SECTORS_END = 0x00020000u; // sectors 0 to 6: the bootloader's
constexpr std::uint32_t STATUS_BLOCK_START = 0x00020000u; // the status block, written by the bootloader
constexpr std::uint32_t APP_IMAGE_START = 0x00020020u;  // the application's vector table
constexpr std::uint32_t APP_IMAGE_END = 0x00400000u;    // the end of flash
constexpr std::uint32_t APP_IMAGE_MAX = APP_IMAGE_END - APP_IMAGE_START;

// Flash ECC, where an ELF file may place segments the board does not model.
constexpr bool is_flash_ecc(std::uint32_t address) { return address >= 0xF0400000u && address < 0xF0480000u; }

// A vector table entry the bootloader starts: a branch (B, always) or a load
// of the PC relative to the PC (LDR PC, [PC, #+/-imm12]).
constexpr bool is_vector_entry(std::uint32_t word)
{
    return (word & 0xFF000000u) == 0xEA000000u || (word & 0xFF7FF000u) == 0xE51FF000u;
}

// Whether `bytes`, placed at `address`, begin with a bootloader's vector
// table: eight entries, of which undefined instruction to reserved
// (offsets 0x04 to 0x14) branch to the same offsets in the application's table.
bool is_bootloader_vectors(const std::vector<std::uint8_t> &bytes, std::uint32_t address);

// An ELF file by the load addresses of its segments (flash ECC skipped), a
// HEX or S-record file by its records, a raw file as it is from
// APP_IMAGE_START; gaps filled with 0xFF (erased flash). Refused, with one
// line naming the file (and the address, and the line or section where the
// file has one): an empty image, bytes outside the application region (in
// the bootloader's sectors or the status block, or past the flash),
// overlapping bytes that disagree, nothing at APP_IMAGE_START, a first word
// the bootloader would not start, and the bootloader itself.
std::vector<std::uint8_t> application_image(const ElfImage &img);

// Reads `path` (any format; a raw file too large is refused before it is
// read) and applies application_image.
std::vector<std::uint8_t> load_application_image(const std::string &path);

} // namespace kestrel::board
