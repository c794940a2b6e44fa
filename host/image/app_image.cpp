// The application image a file describes, by the rules of the application
// region and of the bootloader's start.
#include "app_image.hpp"

#include "hex_text.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace kestrel::board {

namespace {

std::uint32_t word_at(const std::vector<std::uint8_t> &bytes, std::size_t at)
{
    // The copy works at any alignment but checks no bounds, so callers make sure that `at + 4`
    // bytes exist first.
    std::uint32_t w = 0;
    std::memcpy(&w, &bytes[at], 4); // little endian, as the device reads it
    return w;
}

// The target of the branch `word` placed at `address`.
std::uint32_t branch_target(std::uint32_t word, std::uint32_t address)
{
    // The left shift drops the opcode and puts the sign of imm24 in bit 31; the arithmetic right
    // shift by 6 then leaves imm24 times 4. The PC reads 8 ahead: 0xEA008006 at 0x04 gives offset
    // 0x20018 and target 0x00020024.
    const std::int32_t offset = static_cast<std::int32_t>(word << 8) >> 6; // imm24, sign-extended, times 4
    return address + 8 + static_cast<std::uint32_t>(offset);
}

// "a segment at 0x00000000 (section .intvecs)", "a record at 0x00000000 (line 3)", "4 bytes at 0x00000000".
std::string subject(const ElfImage &img, std::uint32_t address)
{
    const std::string where = img.origin(address);
    const std::string tail = where.empty() ? "" : " (" + where + ")";
    switch (img.format()) {
    case ImageFormat::Elf: return "a segment at " + hex(address) + tail;
    case ImageFormat::IntelHex:
    case ImageFormat::SRecord: return "a record at " + hex(address) + tail;
    case ImageFormat::Raw: break;
    }
    return "the bytes at " + hex(address);
}

[[noreturn]] void refuse(const ElfImage &img, const std::string &what)
{
    throw std::runtime_error(img.path() + ": " + what);
}

const std::string &region()
{
    static const std::string r = "the application region (" + hex(APP_IMAGE_START) + "-" + hex(APP_IMAGE_END - 1) + ")";
    return r;
}

[[noreturn]] void refuse_bootloader(const ElfImage &img)
{
    refuse(img, "a bootloader image (its vector table forwards the exceptions to 0x00020024-0x00020034): flash an "
                "application linked for " + hex(APP_IMAGE_START) + " instead");
}

// Where the bytes [from, from + n) fall outside the region, refused by name and address.
void check_place(const ElfImage &img, std::uint32_t from, std::size_t n)
{
    // Each test relies on the ones before it: only an address past the bootloader's sectors can be
    // named as lying in the status block.
    if (from < BOOT_SECTORS_END)
        refuse(img, subject(img, from) + " lies in the bootloader's sectors 0 to 6 (0x00000000-" +
                        hex(BOOT_SECTORS_END - 1) + "), outside " + region());
    if (from < APP_IMAGE_START)
        refuse(img, subject(img, from) + " lies in the status block (" + hex(STATUS_BLOCK_START) + "-" +
                        hex(APP_IMAGE_START - 1) + "), outside " + region());
    if (from >= APP_IMAGE_END)
        refuse(img, subject(img, from) + " lies outside " + region());
    // `from` is below APP_IMAGE_END here, so the subtraction cannot wrap, whereas `from + n`
    // could.
    if (n > APP_IMAGE_END - from) {
        if (img.format() == ImageFormat::Raw)
            refuse(img, std::to_string(n) + " bytes do not fit into " + region().substr(0, region().size() - 1) +
                            ", at most " + std::to_string(APP_IMAGE_MAX) + " bytes)");
        // The address named is the first one past the region; `substr(2)` drops the "a " of the
        // subject's second use.
        refuse(img, subject(img, APP_IMAGE_END) + " lies outside " + region() + ": " +
                        subject(img, from).substr(2) + " holds " + std::to_string(n) + " bytes");
    }
}

} // namespace

bool is_bootloader_vectors(const std::vector<std::uint8_t> &bytes, std::uint32_t address)
{
    if (bytes.size() < 32)
        return false;
    for (std::size_t i = 0; i < 32; i += 4)
        if (!is_vector_entry(word_at(bytes, i)))
            return false;
    // Only these five entries tell a bootloader from an application; the reset entry and the last
    // two need only be valid vector entries.
    for (std::uint32_t i = 4; i <= 0x14; i += 4) {
        const std::uint32_t w = word_at(bytes, i);
        if ((w & 0xFF000000u) != 0xEA000000u || branch_target(w, address + i) != APP_IMAGE_START + i)
            return false;
    }
    return true;
}

std::vector<std::uint8_t> application_image(const ElfImage &img)
{
    // This pass comes before any placement check, so that a bootloader is named as one instead of
    // being refused for lying in sectors 0 to 6. A raw file carries no address, so its table is
    // tested as if placed at 0.
    for (const Segment &s : img.segments()) {
        // A bootloader linked at 0 (its ELF file), or its raw flash image.
        const bool raw = img.format() == ImageFormat::Raw;
        if ((raw || s.load_address == 0) && is_bootloader_vectors(s.bytes, 0) &&
            (!raw || s.bytes.size() <= BOOT_SECTORS_END))
            refuse_bootloader(img);
    }
    std::vector<std::uint8_t> image;
    // A gap and a given 0xFF look the same in `image`; without this, an overlap that changes a
    // given 0xFF would go unnoticed.
    std::vector<bool> given; // which bytes of `image` a segment has set
    // Gaps are filled, so a non-empty image does not prove that offset 0 was given: a lone segment
    // at 0x00020120 also yields 0x100 leading bytes of 0xFF.
    bool at_start = false;
    for (const Segment &s : img.segments()) {
        if (img.is_elf() && is_flash_ecc(s.load_address))
            continue; // not modelled, and not sent: the device programs ECC itself
        // Skipped before the placement check, so an empty segment is never refused for its
        // address; an empty raw file ends at the empty image check below.
        if (s.bytes.empty())
            continue;
        check_place(img, s.load_address, s.bytes.size());
        // Cannot wrap, because check_place has refused addresses below APP_IMAGE_START.
        const std::size_t at = s.load_address - APP_IMAGE_START;
        // Segments may come in any order, so the image only grows: 0x10 bytes at 0x00020120 need a
        // size of 0x110.
        if (image.size() < at + s.bytes.size()) {
            image.resize(at + s.bytes.size(), 0xFF);
            given.resize(image.size(), false);
        }
        for (std::size_t i = 0; i < s.bytes.size(); ++i) {
            // Overlapping parts that agree are accepted.
            if (given[at + i] && image[at + i] != s.bytes[i]) {
                const auto address = static_cast<std::uint32_t>(APP_IMAGE_START + at + i);
                char values[64];
                std::snprintf(values, sizeof values, " (0x%02X, then 0x%02X)", image[at + i], s.bytes[i]);
                refuse(img, "two parts of the file give different bytes at " + hex(address) + values + ": " +
                                subject(img, s.load_address) + " overlaps an earlier one");
            }
            image[at + i] = s.bytes[i];
            given[at + i] = true;
        }
        at_start = at_start || at == 0;
    }
    if (image.empty())
        refuse(img, "an empty application image");
    if (!at_start)
        refuse(img, "nothing is linked at " + hex(APP_IMAGE_START) + " (the application's vector table)");
    // Must come before word_at, which would read past the end of a shorter image.
    if (image.size() < 4)
        refuse(img, "an image of " + std::to_string(image.size()) +
                        " bytes holds no first word: the bootloader would not start it");
    const std::uint32_t first = word_at(image, 0);
    // is_vector_entry would refuse this value too; testing it first gives the more exact message.
    if (first == 0xFFFFFFFFu)
        refuse(img, "the first word at " + hex(APP_IMAGE_START) + " is erased: the bootloader would not start it");
    if (!is_vector_entry(first))
        refuse(img, "the first word at " + hex(APP_IMAGE_START) + " is " + hex(first) +
                        ", no branch (B) or load of the PC (LDR PC, [PC, #imm]): the bootloader would not start "
                        "it (an application begins with its vector table)");
    return image;
}

std::vector<std::uint8_t> load_application_image(const std::string &path)
{
    // The base places a raw file's single segment at offset 0 of the image; ELF and record files
    // bring their own addresses.
    return application_image(ElfImage::load(path, APP_IMAGE_START, APP_IMAGE_MAX));
}

} // namespace kestrel::board
