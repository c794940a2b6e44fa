// Cost of the packet CRC on the board: _cal_crc16_ of kestrel.elf called by
// symbol over a 1024-byte data field, in emulated instructions, beside its
// 8,192 shift steps and beside the time one such packet takes on the line.
#include "bench.hpp"

#include "harness.hpp"

#include <stdexcept>
#include <vector>

using namespace kestrel;
using namespace kestrel::test;

namespace {

constexpr double HCLK_HZ = 150e6;
// SCI1 at VCLK 75 MHz with the baud divider 40: 75 MHz / (16 * 41).
constexpr double LINE_BAUD = 75e6 / (16.0 * 41.0);
constexpr double BITS_PER_CHAR = 11.0; // start, 8 data, 2 stop
constexpr double PACKET_CHARS = 1029.0; // STX, block, complement, 1024 data, 2 CRC
constexpr std::uint32_t FIELD = 1024u;
constexpr std::uint32_t UNCLAIMED = 0x50000000u; // never read with length 0

std::uint64_t crc_instructions(Board &b, std::uint32_t address, std::uint32_t length)
{
    const board::CallResult r = b.machine().call(b.images().address_of("_cal_crc16_"), {address, length},
                                                 limits(10'000'000, std::chrono::seconds(60)));
    if (!r.ok())
        throw std::runtime_error("_cal_crc16_ did not return: " + std::string(board::to_string(r.run.reason)) + " " +
                                 r.run.message);
    return r.run.instructions;
}

} // namespace

KESTREL_BENCH(crc, "Packet CRC: _cal_crc16_ on the board over a 1024-byte data field")
{
    auto b = make_board({}, false);
    const std::uint32_t scratch = (b->images().address_of("__ram_end__") + 0xFFu) & ~0xFFu;
    std::vector<std::uint8_t> field(FIELD + 2u);
    std::uint32_t seed = 1u;
    for (auto &x : field) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<std::uint8_t>(seed >> 24);
    }
    b->memory().write_memory(scratch, field);

    const std::uint64_t empty = crc_instructions(*b, UNCLAIMED, 0u);
    const std::uint64_t sender = crc_instructions(*b, scratch, FIELD);
    const std::uint64_t receiver = crc_instructions(*b, scratch, FIELD + 2u);
    const std::uint64_t net = sender - empty;
    const double shift_steps = 8.0 * FIELD;
    const double crc_us = static_cast<double>(sender) / HCLK_HZ * 1e6;
    const double line_us = PACKET_CHARS * BITS_PER_CHAR / LINE_BAUD * 1e6;

    report.figure("instructions, 1024-byte field (sender)", static_cast<double>(sender), "instr", "emulated");
    report.figure("instructions, 1026 bytes with CRC (receiver check)", static_cast<double>(receiver), "instr",
                  "emulated");
    report.figure("instructions per shift step", static_cast<double>(net) / shift_steps, "instr",
                  "8192 steps, net of the call itself (" + std::to_string(empty) + " instructions)");
    report.figure("CRC time / packet line time", 100.0 * crc_us / line_us, "%",
                  std::to_string(static_cast<int>(crc_us)) + " us at HCLK 150 MHz, one instruction a cycle, of " +
                      std::to_string(static_cast<int>(line_us)) + " us for 1029 chars of 11 bits at 114,329 baud");
}
