// The application image to flash: a raw file, or an ELF file's loadable
// segments by load address, checked against the application region before
// anything is sent.
#pragma once

#include "app_image.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrel::load {

constexpr std::uint32_t APP_START = board::APP_IMAGE_START;
constexpr std::uint32_t FLASH_END = board::APP_IMAGE_END;
constexpr std::uint32_t APP_MAX = board::APP_IMAGE_MAX; // 0x003DFFE0

class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Image {
    std::vector<std::uint8_t> bytes; // from APP_START on
    bool from_elf = false;
};

// Reads `path` (an ELF file when it starts with the ELF magic, else raw) and
// refuses, with one line naming the file, an image that is empty, too large,
// not linked for the application region, or whose first word is erased.
Image load_image(const std::string &path);

} // namespace kestrel::load
