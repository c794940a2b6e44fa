// What the board says about a problem: warnings (kept, and passed to the
// options' sink or stderr), an address named with the firmware's symbol, and
// a bad access described with the instruction that made it.
#pragma once

#include "board_types.hpp"
#include "elf_image.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::board {

class Machine;

class Diagnostics {
public:
    Diagnostics(Machine &machine, const BoardOptions &options) : machine_(machine), options_(options) {}

    // Problems seen in non-strict mode, and the message of the last stop.
    const std::vector<std::string> &warnings() const { return warnings_; }
    void warn(const std::string &what);
    // The firmware's symbols, to name addresses (nullptr: none).
    void set_symbols(const ElfImage *symbols) { symbols_ = symbols; }
    // The application's: they name the addresses in its flash region and
    // those its table has a sized symbol for (nullptr: none).
    void set_app_symbols(const ElfImage *symbols) { app_symbols_ = symbols; }
    // "0x00000D74 (UART_getChar+0x10)" with the symbol where there is one.
    std::string where(std::uint32_t address) const;
    // Names the access and the instruction that made it, for a stop or a
    // warning (remembered as access_pc()).
    std::string describe_access(const char *kind, std::uint32_t address, unsigned size, std::uint64_t value,
                                bool is_write);
    // The instruction that made the access last described in a stop or
    // warning, when it was found (the PC then reads as its block's start).
    std::optional<std::uint32_t> access_pc() const { return access_pc_; }
    // A new run: no access described yet.
    void forget_access() { access_pc_.reset(); }

private:
    Machine &machine_;
    const BoardOptions &options_;
    const ElfImage *symbols_ = nullptr;
    const ElfImage *app_symbols_ = nullptr;
    std::optional<std::uint32_t> access_pc_;
    std::vector<std::string> warnings_;
};

} // namespace kestrel::board
