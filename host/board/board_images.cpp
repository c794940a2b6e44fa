// Images: the bootloader and an application programmed into the flash
// file, and the firmware's symbols.
#include "board.hpp"

#include "board_internal.hpp"

#include <cstring>
#include <stdexcept>

namespace kestrel::board {

// Image bytes reach the flash file in two steps: program stores them, then flash_written is told
// the same range. The whole image is checked before that, so a rejected one leaves flash as it
// was. Symbol lookups go through firmware_, which load_firmware and load_symbols replace, and
// address_of builds on symbol.
void Board::load_firmware(const std::string &path)
{
    auto img = std::make_unique<ElfImage>(ElfImage::load(path));
    // Bytes that no segment covers are programmed as 0xFF.
    std::vector<std::uint8_t> boot(BOOTLOADER_END, 0xFF);
    for (const Segment &s : img->segments()) {
        if (s.load_address >= 0xF0400000u && s.load_address < 0xF0480000u)
            continue; // flash ECC: not modelled
        // The address test comes first so that the subtraction cannot wrap; a segment ending
        // exactly at BOOTLOADER_END still fits.
        if (s.load_address >= BOOTLOADER_END || s.bytes.size() > BOOTLOADER_END - s.load_address)
            throw std::runtime_error(path + ": a segment at " + hex(s.load_address) +
                                     " lies outside the bootloader's sectors 0 to 6");
        std::memcpy(&boot[s.load_address], s.bytes.data(), s.bytes.size());
    }
    flash_file_->program(0, boot.data(), boot.size());
    flash_written(0, BOOTLOADER_END);
    // A raw image has no symbols to offer, so those loaded earlier stay in place.
    if (img->is_elf())
        firmware_ = std::move(img);
}

void Board::load_app(const std::string &path)
{
    const ElfImage img = ElfImage::load(path, APP_START);
    if (img.is_elf())
        throw std::runtime_error(path + ": --app takes a raw binary image (objcopy -O binary)");
    load_app(img.segments().front().bytes);
}

void Board::load_app(const std::vector<std::uint8_t> &image)
{
    if (image.size() > FLASH_SIZE - APP_START)
        throw std::runtime_error("the application image does not fit into flash");
    flash_file_->program(APP_START, image.data(), image.size());
    flash_written(APP_START, static_cast<std::uint32_t>(image.size()));
}

void Board::load_symbols(const std::string &elf_path)
{
    auto img = std::make_unique<ElfImage>(ElfImage::load(elf_path));
    if (!img->is_elf())
        throw std::runtime_error(elf_path + ": not an ELF file");
    // Replaced only after the check, so a failed load keeps the earlier symbols.
    firmware_ = std::move(img);
}

std::optional<Symbol> Board::symbol(std::string_view name) const
{
    // Without a stored image the result is empty, which address_of turns into an exception.
    return firmware_ ? firmware_->find(name) : std::nullopt;
}

std::uint32_t Board::address_of(std::string_view name) const
{
    const auto s = symbol(name);
    if (!s)
        throw std::runtime_error("no symbol '" + std::string(name) + "' in the firmware");
    return s->address;
}

} // namespace kestrel::board
