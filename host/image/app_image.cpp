// The application image a file describes, by the rules of the application region.
#include "app_image.hpp"

#include "hex_text.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace kestrel::board {

std::vector<std::uint8_t> application_image(const ElfImage &img)
{
    const std::string region = "the application region (" + hex(APP_IMAGE_START) + "-" + hex(APP_IMAGE_END - 1);
    std::vector<std::uint8_t> image;
    bool at_start = false;
    for (const Segment &s : img.segments()) {
        if (img.is_elf() && is_flash_ecc(s.load_address))
            continue; // not modelled, and not sent: the device programs ECC itself
        if (!img.is_elf() && s.bytes.size() > APP_IMAGE_MAX)
            throw std::runtime_error(img.path() + ": " + std::to_string(s.bytes.size()) + " bytes do not fit into " +
                                     region + ", at most " + std::to_string(APP_IMAGE_MAX) + " bytes)");
        if (s.load_address < APP_IMAGE_START || s.load_address >= APP_IMAGE_END ||
            s.bytes.size() > APP_IMAGE_END - s.load_address)
            throw std::runtime_error(img.path() + ": a segment at " + hex(s.load_address) + " lies outside " +
                                     region + ")");
        const std::size_t at = s.load_address - APP_IMAGE_START;
        if (image.size() < at + s.bytes.size())
            image.resize(at + s.bytes.size(), 0xFF);
        std::memcpy(&image[at], s.bytes.data(), s.bytes.size());
        at_start = at_start || at == 0;
    }
    if (image.empty())
        throw std::runtime_error(img.path() + ": an empty application image");
    if (!at_start)
        throw std::runtime_error(img.path() + ": nothing is linked at " + hex(APP_IMAGE_START) +
                                 " (the application's vector table)");
    return image;
}

} // namespace kestrel::board
