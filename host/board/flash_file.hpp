// The board's persistent flash: a raw 4 MiB image file (byte i is flash
// address i) mapped with MAP_SHARED, so every change reaches the file at
// once and killing the board loses nothing. A missing file is created erased
// (0xFF). Without a path the image lives in an unlinked temporary file. The
// file is locked (flock) for as long as the board has it: a second board on
// it is refused before anything is written.
#pragma once

#include "flash_geometry.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrel::board {

class FlashFile {
public:
    static constexpr std::uint32_t SIZE = FLASH_BYTES;

    // Throws std::runtime_error naming the file and the cause ("FILE is in use
    // by another board (pid N)" when another board holds it).
    explicit FlashFile(const std::string &path);
    ~FlashFile();
    FlashFile(const FlashFile &) = delete;
    FlashFile &operator=(const FlashFile &) = delete;

    std::uint8_t *data() { return data_; }
    const std::uint8_t *data() const { return data_; }
    const std::string &path() const { return path_; } // empty for a temporary image

    // Host-side programming, as a debugger does it: erase every sector that
    // [address, address + length) touches, then copy the bytes in.
    void erase_sectors(std::uint32_t address, std::uint32_t length);
    void program(std::uint32_t address, const std::uint8_t *bytes, std::size_t length);

private:
    std::string path_;
    int fd_ = -1;
    std::uint8_t *data_ = nullptr;
};

} // namespace kestrel::board
