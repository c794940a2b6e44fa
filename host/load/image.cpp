// Input files for the loader, raw or ELF, checked against the application region.
#include "image.hpp"

#include "elf_image.hpp"
#include "hex_text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrel::load {

Image load_image(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        throw ImageError(path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw ImageError(path + ": not a regular file");
    Image img;
    try {
        const board::ElfImage file = board::ElfImage::load(path, APP_START);
        img.from_elf = file.is_elf();
        img.bytes = board::application_image(file);
    } catch (const std::exception &e) {
        throw ImageError(e.what());
    }
    if (img.bytes.size() < 4 || std::all_of(img.bytes.begin(), img.bytes.begin() + 4, [](std::uint8_t b) { return b == 0xFF; }))
        throw ImageError(path + ": the first word at " + board::hex(APP_START) +
                         " is erased or missing: the bootloader would not start it");
    return img;
}

} // namespace kestrel::load
