// Finds which instruction of a translated block made a data access.
//
// Unicorn reports the PC of a block's start, not of the instruction, inside
// memory callbacks; the core registers, however, are current there. So the
// block's load and store instructions are decoded and their addresses
// computed from the registers: the one whose access matches is the culprit.
// ARM state only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace kestrel::board {

struct AccessQuery {
    std::uint32_t address;
    unsigned size;   // bytes of the access
    bool is_write;
};

// `fetch(a, word)` reads the instruction at `a` (false when unreadable);
// `reg(n)` reads core register n (0..14) of the current mode.
std::optional<std::uint32_t> find_access_instruction(const std::function<bool(std::uint32_t, std::uint32_t &)> &fetch,
                                                     const std::function<std::uint32_t(unsigned)> &reg,
                                                     std::uint32_t block_start, std::uint32_t block_size,
                                                     const AccessQuery &access);

} // namespace kestrel::board
