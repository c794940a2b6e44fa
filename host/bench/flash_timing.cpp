// Emulated time of the flash block operations on the board's flash model:
// erasing sector 7, programming one 1024-byte data field, and the share of a
// 1024-byte YMODEM packet's line time that the programming takes.
#include "bench.hpp"

#include "flash_controller.hpp"
#include "harness.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kestrel;
using namespace kestrel::test;

namespace {
constexpr std::uint32_t APP = 0x00020020u;
constexpr double HCLK_MHZ = 150.0;
// 1029 characters (STX, block, complement, 1024 data, CRC) of 11 bits at 114,329 baud.
constexpr double PACKET_LINE_MS = 1029.0 * 11.0 / 114329.0 * 1000.0;

double ms(std::uint64_t cycles) { return static_cast<double>(cycles) / (HCLK_MHZ * 1000.0); }

std::string fixed(double v, int digits)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// Emulated cycles of one call, which must return 0.
std::uint64_t timed_call(Board &b, const char *name, const std::vector<std::uint32_t> &args)
{
    const std::uint64_t t0 = b.machine().clock().now();
    const board::CallResult c = b.machine().call(b.images().address_of(name), args, limits(400'000'000));
    if (!c.ok())
        throw std::runtime_error(std::string(name) + ": " + board::to_string(c.run.reason) + " " + c.run.message);
    if (c.r0 != 0)
        throw std::runtime_error(std::string(name) + " returned " + std::to_string(c.r0));
    return b.machine().clock().now() - t0;
}
} // namespace

KESTREL_BENCH(flash_timing, "Flash operations in emulated time (HCLK 150 MHz)")
{
    BoardOptions o;
    o.line = board::LineMode::Fast;
    auto b = make_board(o, false);
    boot_to_prompt(*b);

    const std::uint64_t erase = timed_call(*b, "Fapi_BlockErase", {APP, 0u});
    report.figure("erase sector 7 (128 KiB), Fapi_BlockErase", ms(erase), "ms",
                  "of which the modelled erase " + fixed(ms(board::FlashController::erase_cycles(0x20000u)), 1) + " ms");

    std::vector<std::uint8_t> data(1024);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i);
    const std::uint32_t tab = b->images().address_of("tab_1024");
    b->memory().write_memory(tab, data);
    const std::uint64_t program = timed_call(*b, "Fapi_BlockProgram", {APP, tab, 1024u});
    report.figure("program 1024 bytes (32 commands), Fapi_BlockProgram", ms(program), "ms",
                  "of which 32 modelled commands of " + fixed(ms(board::FlashController::program_cycles(32)), 3) + " ms");
    report.figure("programming's share of a packet's line time", 100.0 * ms(program) / PACKET_LINE_MS, "%",
                  "of " + fixed(PACKET_LINE_MS, 1) + " ms for 1029 characters at 114,329 baud");
}
