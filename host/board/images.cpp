// Images: the bootloader and an application programmed into the flash
// file, and the firmware's symbols.
#include "images.hpp"

#include "hex_text.hpp"
#include "machine.hpp"

#include <cstring>
#include <stdexcept>

namespace kestrel::board {

// Puts images into the flash file and gives symbol tables to the machine's diagnostics. A flash
// change takes two steps in order: the bytes are stored, then flash_written is told the range. The
// symbol images are owned here while diagnostics gets bare pointers, so both are withdrawn before
// the members are destroyed, and the machine must outlive this object.
Images::~Images()
{
    machine_.diagnostics().set_symbols(nullptr);
    machine_.diagnostics().set_app_symbols(nullptr);
}

void Images::load_app_symbols(const std::string &path)
{
    auto img = std::make_unique<ElfImage>(ElfImage::load(path));
    // Application symbols loaded earlier stay in place in this case.
    if (!img->is_elf())
        return;
    app_symbols_ = std::move(img);
    machine_.diagnostics().set_app_symbols(app_symbols_.get());
}

void Images::set_firmware(std::unique_ptr<ElfImage> img)
{
    // This frees the previous image, so the new pointer has to be handed over directly afterwards.
    firmware_ = std::move(img);
    machine_.diagnostics().set_symbols(firmware_.get());
}

std::vector<std::uint8_t> Images::bootloader_sectors(const ElfImage &img)
{
    std::vector<std::uint8_t> boot(BOOTLOADER_END, 0xFF);
    for (const Segment &s : img.segments()) {
        if (is_flash_ecc(s.load_address))
            continue; // flash ECC: not modelled
        // The first test keeps the subtraction from wrapping. At 0x1FFF0 a segment of 0x10 bytes
        // just fits, and one of 0x11 throws.
        if (s.load_address >= BOOTLOADER_END || s.bytes.size() > BOOTLOADER_END - s.load_address)
            throw std::runtime_error(img.path() + ": " +
                                     (img.is_elf() ? "a segment at " + hex(s.load_address) + " lies"
                                                   : std::to_string(s.bytes.size()) + " bytes lie") +
                                     " outside the bootloader's sectors 0 to 6 (0x00000000-0x0001FFFF)");
        std::memcpy(&boot[s.load_address], s.bytes.data(), s.bytes.size());
    }
    return boot;
}

bool Images::begins_with_vector_table(const std::vector<std::uint8_t> &sectors)
{
    if (sectors.size() < 32)
        return false;
    for (std::size_t i = 0; i < 32; i += 4) {
        std::uint32_t w = 0;
        std::memcpy(&w, &sectors[i], 4);
        if (!is_vector_entry(w))
            return false;
    }
    return true;
}

void Images::load_firmware(const std::string &path) { load_firmware(ElfImage::load(path)); }

void Images::load_firmware(ElfImage img)
{
    // The sectors are assembled before flash is touched, so an image that is refused leaves the
    // old contents intact.
    const std::vector<std::uint8_t> boot = bootloader_sectors(img);
    machine_.memory().flash_file().program(0, boot.data(), boot.size());
    machine_.flash_written(0, BOOTLOADER_END);
    // A raw image carries no symbols, so those of an earlier ELF stay in force.
    if (img.is_elf())
        set_firmware(std::make_unique<ElfImage>(std::move(img)));
}

void Images::load_app(const std::string &path) { load_app(load_application_image(path)); }

void Images::load_app(const std::vector<std::uint8_t> &image)
{
    // Checked before anything is erased; the bound also makes the narrowing cast of the size below
    // lossless.
    if (image.size() > MemoryMap::FLASH_SIZE - APP_START)
        throw std::runtime_error("the application image does not fit into flash");
    machine_.memory().flash_file().program(APP_START, image.data(), image.size());
    machine_.flash_written(APP_START, static_cast<std::uint32_t>(image.size()));
}

void Images::write_status_block(std::uint32_t size)
{
    const std::uint32_t words[8] = {0x5A5A5A5Au, APP_START, size, 0, 0, 0, 0, 0};
    // Written straight into the mapping because program would first erase the whole sector around
    // the block, along with anything else stored there.
    std::uint8_t *block = machine_.memory().flash_file().data() + APP_STATUS;
    // All 32 bytes are checked before one is written, so a throw changes nothing. A second call
    // without an erase in between throws.
    for (std::size_t i = 0; i < sizeof words; ++i)
        if (block[i] != 0xFF)
            throw std::runtime_error("the status block at " + hex(APP_STATUS) + " is not erased");
    std::memcpy(block, words, sizeof words); // little endian, as the device stores it
    machine_.flash_written(APP_STATUS, sizeof words);
}

void Images::load_symbols(const std::string &elf_path)
{
    auto img = std::make_unique<ElfImage>(ElfImage::load(elf_path));
    // Tested before set_firmware, so a wrong file does not cost the symbols already loaded.
    if (!img->is_elf())
        throw std::runtime_error(elf_path + ": not an ELF file");
    set_firmware(std::move(img));
}

std::optional<Symbol> Images::symbol(std::string_view name) const
{
    // Searches the firmware only, not the application's symbols. With no firmware ELF loaded every
    // name is unknown, and address_of throws.
    return firmware_ ? firmware_->find(name) : std::nullopt;
}

std::uint32_t Images::address_of(std::string_view name) const
{
    const auto s = symbol(name);
    if (!s)
        throw std::runtime_error("no symbol '" + std::string(name) + "' in the firmware");
    return s->address;
}

} // namespace kestrel::board
