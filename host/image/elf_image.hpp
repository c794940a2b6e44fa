// An ARM image file for the board and the loader: an ELF file read through
// libelf (loadable segments by their load addresses, and the symbol table),
// an Intel HEX or Motorola S-record file read through libsrecord, or a raw
// binary. The format is told by the content, never by the name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::board {

// No image for this device holds more bytes than its flash: a file that
// would is refused before its contents are read.
constexpr std::size_t IMAGE_BYTES_MAX = 0x00400000u;

enum class ImageFormat { Raw, Elf, IntelHex, SRecord };
const char *to_string(ImageFormat f);

struct Symbol {
    std::string name;       // as stored (C++ names mangled)
    std::uint32_t address;  // bit 0 set for Thumb code
    std::uint32_t size;
    bool function;
};

struct Segment {
    std::uint32_t load_address; // where its bytes are stored (physical address)
    std::uint32_t run_address;  // where it runs (virtual address)
    std::vector<std::uint8_t> bytes;
};

// A section as linked, with its load address (for size figures).
struct Section {
    std::string name;
    std::uint32_t run_address;
    std::uint32_t load_address;
    std::uint32_t size;
    bool loaded; // occupies bytes in the file (PROGBITS and allocated)
};

class ElfImage {
public:
    // Reads `path` by its content: ELF by its program headers, Intel HEX and
    // S-record by their records, anything else as raw bytes from address
    // `raw_base`, at most `raw_max` of them. Throws std::runtime_error
    // naming the file and the cause (a truncated file says so).
    static ElfImage load(const std::string &path, std::uint32_t raw_base = 0,
                         std::size_t raw_max = IMAGE_BYTES_MAX);

    bool is_elf() const { return format_ == ImageFormat::Elf; }
    ImageFormat format() const { return format_; }
    const std::string &path() const { return path_; }
    const std::vector<Segment> &segments() const { return segments_; }
    const std::vector<Section> &sections() const { return sections_; }
    const std::vector<Symbol> &symbols() const { return symbols_; }

    // Where in the file the byte stored at `address` comes from, for
    // messages: "line 12" (HEX, S-record), "section .data" (ELF), or "".
    std::string origin(std::uint32_t address) const;

    // By stored name, then by the unqualified name of a demangled C++ function
    // (`UART_getChar` finds `_Z12UART_getCharP9sciBASE_tm` when it is unique).
    std::optional<Symbol> find(std::string_view name) const;
    // The symbol whose [address, address + size) holds `address`, else the
    // nearest size-less label at or below it (hand-written assembly).
    std::optional<Symbol> at(std::uint32_t address) const;

    // Builds an image from records read elsewhere (the HEX and S-record reader).
    struct Record {
        std::uint32_t address;
        std::vector<std::uint8_t> bytes;
        unsigned line;
    };
    static ElfImage from_records(const std::string &path, ImageFormat format, std::vector<Record> records);

private:
    static void load_elf(ElfImage &img, int fd, std::uint64_t file_size);

    std::string path_;
    ImageFormat format_ = ImageFormat::Raw;
    std::vector<Segment> segments_;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;
    std::vector<std::pair<std::uint32_t, unsigned>> lines_; // record start address, line; sorted
};

// Reads an Intel HEX or S-record file through libsrecord: its data records in
// file order, each with its line. Throws std::runtime_error with the file,
// the line and the cause for a damaged record.
std::vector<ElfImage::Record> read_load_file(const std::string &path, ImageFormat format);

} // namespace kestrel::board
