// Addresses and values in messages: "0x" and upper-case hex digits.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kestrel::board {

// "0x" and `width` upper-case hex digits (more when the value needs them).
inline std::string hex(std::uint64_t v, int width = 8)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*" PRIX64, width, v);
    return buf;
}

} // namespace kestrel::board
