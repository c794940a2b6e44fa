// The images in the board's flash: the bootloader's sectors from an ELF file
// or raw image, an application and its status block, and the firmware's
// symbols for the callers that run or call it by name. Every operation
// throws std::runtime_error naming the file and the cause.
#pragma once

#include "app_image.hpp"
#include "elf_image.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::board {

class Machine;

class Images {
public:
    // The bootloader's part of flash, sectors 0 to 6.
    static constexpr std::uint32_t BOOTLOADER_END = 0x00020000u;
    static constexpr std::uint32_t APP_STATUS = 0x00020000u; // the application status block
    static constexpr std::uint32_t APP_START = APP_IMAGE_START;

    explicit Images(Machine &machine) : machine_(machine) {}
    ~Images();
    Images(const Images &) = delete;
    Images &operator=(const Images &) = delete;

    // Sectors 0 to 6 as `img` programs them: 0xFF where it has no bytes,
    // flash ECC segments skipped. Throws for a segment outside them.
    static std::vector<std::uint8_t> bootloader_sectors(const ElfImage &img);
    // Whether `sectors` begin with eight vectors that each branch (B, or a
    // load of the PC relative to the PC).
    static bool begins_with_vector_table(const std::vector<std::uint8_t> &sectors);
    // Programs the bootloader's sectors 0 to 6 from an ELF (by load addresses)
    // or raw image: erased to 0xFF, then written; the rest of flash is kept.
    // The ELF's symbols become available for the run and call functions.
    void load_firmware(const std::string &path);
    void load_firmware(ElfImage img);
    // Programs an application image (raw, or ELF as application_image takes
    // it) at APP_START, erasing the sectors it touches.
    void load_app(const std::string &path);
    void load_app(const std::vector<std::uint8_t> &image);
    // Programs the status block a completed download of `size` bytes leaves
    // (valid mark, APP_START, size, five zero words) into its erased place,
    // as after load_app.
    void write_status_block(std::uint32_t size);
    // Symbols only (e.g. of an image already in flash).
    void load_symbols(const std::string &elf_path);
    // The application's symbols, from the ELF file it was built as: the
    // board's messages name its addresses with them. Nothing for a file
    // that is no ELF (raw, HEX, S-record).
    void load_app_symbols(const std::string &path);
    const ElfImage *firmware() const { return firmware_.get(); }
    std::optional<Symbol> symbol(std::string_view name) const;
    // The symbol's address (bit 0 kept); throws when the name is unknown.
    std::uint32_t address_of(std::string_view name) const;

private:
    void set_firmware(std::unique_ptr<ElfImage> img);

    Machine &machine_;
    std::unique_ptr<ElfImage> firmware_;
    std::unique_ptr<ElfImage> app_symbols_;
};

} // namespace kestrel::board
