// An ARM image file for the board: an ELF file read through libelf (loadable
// segments by their load addresses, and the symbol table), or a raw binary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::board {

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
    // Reads `path`; an ELF file by its program headers, anything else as raw
    // bytes from address `raw_base`. Throws std::runtime_error naming the file
    // and the cause.
    static ElfImage load(const std::string &path, std::uint32_t raw_base = 0);

    bool is_elf() const { return elf_; }
    const std::string &path() const { return path_; }
    const std::vector<Segment> &segments() const { return segments_; }
    const std::vector<Section> &sections() const { return sections_; }
    const std::vector<Symbol> &symbols() const { return symbols_; }

    // By stored name, then by the unqualified name of a demangled C++ function
    // (`UART_getChar` finds `_Z12UART_getCharP9sciBASE_tm` when it is unique).
    std::optional<Symbol> find(std::string_view name) const;
    // The symbol whose [address, address + size) holds `address`, else the
    // nearest size-less label at or below it (hand-written assembly).
    std::optional<Symbol> at(std::uint32_t address) const;

private:
    std::string path_;
    bool elf_ = false;
    std::vector<Segment> segments_;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;
};

} // namespace kestrel::board
