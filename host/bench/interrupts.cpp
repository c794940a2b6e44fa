// Speed of interrupt-driven code on the virtual board: the ticker example
// and a bare idle loop in WFI with a 1 kHz tick, busy code with and without
// that tick, and a 10 kHz interrupt load with a handler of about 50
// instructions.
#include "bench.hpp"

#include "core_interrupts.hpp"
#include "harness.hpp"
#include "kit_project.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

using namespace kestrel;
using namespace kestrel::test;

namespace {

// A tick of `period` microseconds on compare 0 (none for 0), a handler that
// clears it and runs `work` passes of a 5-instruction loop, and `main` (WFI
// between ticks, or busy code that stores into RAM, which no skip passes:
// 48 instructions of arithmetic and a store a pass).
std::string program(unsigned period, unsigned work, bool busy)
{
    const std::string p = std::to_string(period), w = std::to_string(work);
    return R"(
    b reset
    b .
    b .
    b .
    b .
    b .
    b irq_h
    b .
reset:
    cps #0x12
    ldr sp, =0x08002000
    cps #0x1F
    ldr sp, =0x08001000
    ldr r11, =0xFFFFFC00
    ldr r12, =0xFFFFFE00
    mov r1, #74
    str r1, [r11, #0x18]      @ RTIFRC0 at 1 MHz
    ldr r1, =)" + p + R"(
    str r1, [r11, #0x50]
    str r1, [r11, #0x54]
    mov r1, #1
    str r1, [r11, #0x80]
    mov r1, #4
    str r1, [r12, #0x30]
    mov r2, #1
    cmp r1, #)" + (period == 0 ? "4" : "0") + R"(
    strne r2, [r11]           @ the counter on: the tick runs
    cpsie i
)" + (busy ? R"(
    ldr r4, =0x08010000
    mov r5, #1
busy:
    .rept 16
    add r5, r5, r5, lsl #3
    eor r5, r5, #0x55
    and r6, r5, #0x3FC
    .endr
    str r5, [r4, r6]
    b busy
)"
           : R"(
idle:
    wfi
    b idle
)") + R"(
irq_h:
    push {r0-r3}
    ldr r0, =)" + w + R"(
1:  add r1, r1, r0
    eor r2, r2, r1
    orr r3, r3, r2
    subs r0, r0, #1
    bne 1b
    str r3, [sp, #-4]
    mov r1, #1
    str r1, [r11, #0x88]
    pop {r0-r3}
    subs pc, lr, #4
.ltorg
)";
}

struct Speed {
    double wall;
    std::uint64_t instructions;
    std::uint64_t irqs;
};

Speed run(unsigned period, unsigned work, bool busy, std::uint64_t instructions)
{
    auto b = board_with(program(period, work, busy));
    const auto t0 = std::chrono::steady_clock::now();
    const RunResult r = b->machine().run_for(instructions, limits(instructions, std::chrono::seconds(120)));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r.reason != StopReason::Done)
        throw std::runtime_error("the run stopped early: " + r.message);
    return {s, r.instructions, b->interrupts().irqs_taken()};
}

std::string count(std::uint64_t n) { return std::to_string(n); }

} // namespace

KESTREL_BENCH(interrupts, "Interrupts: WFI with a tick, busy code under a tick, a 10 kHz load")
{
    const std::uint64_t second = 150'000'000;
    // The ticker as the kit builds it: from its start, ten seconds of ticks
    // (a report every 100 on the line, polled).
    const KitProject ticker("ticker");
    if (ticker.configure().status != 0 || ticker.build().status != 0)
        throw std::runtime_error("the ticker example does not build");
    auto b = make_board({}, false);
    b->images().load_app(ticker.build_dir() + "/ticker.elf");
    b->machine().reset();
    if (!b->line().run_until_output("ticker: 1 kHz tick", limits(100'000'000)).ok(StopReason::OutputMatched))
        throw std::runtime_error("the ticker did not start");
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t at = b->machine().clock().now();
    const RunResult r = b->line().run_until_output("tick 10000 at 10000000 us", limits(11 * second));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.ok(StopReason::OutputMatched))
        throw std::runtime_error("the ticker's 10000th tick did not come: " + r.message);
    report.figure("the ticker example, 10 s of its 1 kHz tick in WFI, wall", wall, "s",
                  std::to_string(static_cast<double>(b->machine().clock().now() - at) / 150e6).substr(0, 6) + " s emulated, " +
                      count(b->interrupts().irqs_taken()) + " interrupts");

    const Speed idle = run(1000, 1, false, 10 * second);
    report.figure("a bare WFI loop with a 1 kHz tick, 10 s emulated, wall", idle.wall, "s",
                  count(idle.irqs) + " ticks taken");

    const Speed plain = run(0, 1, true, 3 * second);
    const Speed ticked = run(1000, 1, true, 3 * second);
    const double plain_rate = static_cast<double>(plain.instructions) / plain.wall;
    const double ticked_rate = static_cast<double>(ticked.instructions) / ticked.wall;
    report.figure("busy code, no interrupts, instructions per wall second", plain_rate, "instr/s");
    report.figure("busy code with a 1 kHz tick, instructions per wall second", ticked_rate, "instr/s",
                  count(ticked.irqs) + " ticks");
    report.figure("busy code with a 1 kHz tick, share of the speed without", 100.0 * ticked_rate / plain_rate, "%");

    // 10 kHz, a handler of 11 + 8 passes of 5 = 51 instructions.
    const Speed load = run(100, 8, true, 3 * second);
    report.figure("busy code under a 10 kHz interrupt load (50-instruction handler), instructions per wall second",
                  static_cast<double>(load.instructions) / load.wall, "instr/s", count(load.irqs) + " interrupts");
}
