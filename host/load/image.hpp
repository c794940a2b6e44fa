// The application image to flash, read and checked by the rules the board's
// --app applies too, before anything is sent.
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
    board::ImageFormat format = board::ImageFormat::Raw;
};

// Reads `path` (ELF, Intel HEX, S-record or raw, told by the content) and
// refuses, with one line naming the file, what the bootloader would not
// start or what would not land in the application region unchanged.
Image load_image(const std::string &path);

} // namespace kestrel::load
