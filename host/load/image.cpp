// Input files for the loader, raw or ELF, checked against the application region.
#include "image.hpp"

#include "elf_image.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestrel::load {

namespace {

std::string hex(std::uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
    return buf;
}

} // namespace

Image load_image(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        throw ImageError(path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw ImageError(path + ": not a regular file");
    board::ElfImage file = [&] {
        try {
            return board::ElfImage::load(path, APP_START);
        } catch (const std::exception &e) {
            throw ImageError(e.what());
        }
    }();

    Image img;
    img.from_elf = file.is_elf();
    std::uint64_t end = APP_START;
    for (const board::Segment &s : file.segments()) {
        const std::uint64_t last = std::uint64_t{s.load_address} + s.bytes.size();
        if (!img.from_elf && last > FLASH_END)
            throw ImageError(path + ": " + std::to_string(s.bytes.size()) + " bytes do not fit the application region (at most " +
                             std::to_string(APP_MAX) + " bytes)");
        if (s.load_address < APP_START || last > FLASH_END)
            throw ImageError(path + ": a segment at " + hex(s.load_address) + "-" + hex(last - 1) +
                             " lies outside the application region " + hex(APP_START) + "-" + hex(FLASH_END - 1));
        end = std::max(end, last);
    }
    if (end == APP_START)
        throw ImageError(path + (img.from_elf ? ": no loadable bytes" : ": empty file"));
    // Gaps between segments read as erased flash.
    img.bytes.assign(static_cast<std::size_t>(end - APP_START), 0xFF);
    for (const board::Segment &s : file.segments())
        std::copy(s.bytes.begin(), s.bytes.end(), img.bytes.begin() + (s.load_address - APP_START));
    if (img.bytes.size() < 4 || std::all_of(img.bytes.begin(), img.bytes.begin() + 4, [](std::uint8_t b) { return b == 0xFF; }))
        throw ImageError(path + ": the first word at " + hex(APP_START) +
                         " is erased or missing: the bootloader would not start it");
    return img;
}

} // namespace kestrel::load
