// Shared by the YMODEM transfer benchmarks: the image size, the line's limit
// and a run of the board to a text of its output.
#pragma once

#include "harness.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace kestrel::bench {

constexpr std::size_t IMAGE_BYTES = 256 * 1024;
constexpr double HCLK = 150e6;
// 1024 payload bytes need 1029 characters and one ACK back, 11 bits each at 114,329 baud.
constexpr double LINE_LIMIT = 1024.0 * (114329.0 / 11.0) / 1030.0;
constexpr char MENU_END[] = "=======================================================\r\n\n";
constexpr char REPORT_END[] = "---------------------------\n\n\n\n\r";

inline const test::Limits &long_limits()
{
    static const test::Limits l = test::limits(200'000'000'000ull, std::chrono::seconds(900));
    return l;
}

// Runs `b` until `text` appears in its output from `from`; throws naming `what`.
inline void expect(test::Board &b, const std::string &text, std::size_t from, const char *what)
{
    const test::RunResult r = b.run_until_output(text, long_limits(), from);
    if (r.reason != test::StopReason::OutputMatched)
        throw std::runtime_error(std::string(what) + ": " + board::to_string(r.reason) + " " + r.message);
}

// Writes IMAGE_BYTES of a fixed pseudo-random sequence started from `seed`
// behind a branch to itself to `path`; returns them.
inline std::vector<std::uint8_t> write_image(const std::string &path, std::uint32_t seed)
{
    std::vector<std::uint8_t> image(IMAGE_BYTES);
    std::uint32_t x = seed;
    for (std::uint8_t &c : image) {
        x = x * 1103515245u + 12345u;
        c = static_cast<std::uint8_t>(x >> 16);
    }
    const std::uint8_t branch[] = {0xFE, 0xFF, 0xFF, 0xEA}; // b .: an application's first word, as the loader wants
    std::copy(branch, branch + 4, image.begin());
    test::write_file(path, image);
    return image;
}

inline double seconds(std::uint64_t instructions) { return static_cast<double>(instructions) / HCLK; }

} // namespace kestrel::bench
