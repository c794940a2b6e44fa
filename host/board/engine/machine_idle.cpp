// The models' time and the core's idle side: the models' next event, which
// ends a slice, and WFI, which lets emulated time pass at once to the next
// event (or, with fast-forward off, cycle by cycle, to show that the skip
// changes nothing).
#include "machine_idle.hpp"

#include "clock.hpp"
#include "core_interrupts.hpp"
#include "cpu.hpp"
#include "engine_regs.hpp"
#include "exceptions.hpp"
#include "line.hpp"
#include "pacer.hpp"
#include "peripheral.hpp"

#include <algorithm>

namespace kestrel::board {

namespace {
constexpr std::uint32_t ARM_WFI = 0x0320F003u, ARM_COND = 0xF0000000u; // any condition
constexpr std::uint16_t THUMB_WFI = 0xBF30u;
constexpr std::uint32_t THUMB2_WFI = 0x8003F3AFu; // f3af 8003 as a little-endian word
// With the skip off, cycles passed between two looks of the run loop.
constexpr std::uint64_t WFI_STEPS = 100'000;
// With nothing scheduled and a host on the line, one step of time: 1 ms.
constexpr std::uint64_t HOST_STEP = HCLK_HZ / 1000;
} // namespace

void Idle::reset()
{
    for (Peripheral *p : peripherals_)
        p->reset();
    wfi_ = false;
}

void Idle::tick_all()
{
    for (Peripheral *p : peripherals_)
        p->tick(clock_.now());
}

std::uint64_t Idle::next_event() const
{
    std::uint64_t next = UINT64_MAX;
    for (const Peripheral *p : peripherals_)
        next = std::min(next, p->next_event());
    return next;
}

// The engine ends a slice right behind a WFI (it halts the core): the last
// block ran to its end and its last instruction is a WFI.
bool Idle::ended_in_wfi(int err) const
{
    if (err != UC_ERR_OK || clock_.last_block_size() == 0 || exceptions_.pending())
        return false;
    const std::uint32_t at = cpu_.pc();
    if (at != clock_.last_block() + clock_.last_block_size())
        return false;
    if ((cpu_.cpsr() & CPSR_T) == 0u) {
        std::uint32_t w = 0;
        return uc_mem_read(uc_, at - 4u, &w, 4) == UC_ERR_OK && (w & ~ARM_COND) == ARM_WFI;
    }
    std::uint16_t h = 0;
    std::uint32_t w = 0;
    return (uc_mem_read(uc_, at - 2u, &h, 2) == UC_ERR_OK && h == THUMB_WFI) ||
           (uc_mem_read(uc_, at - 4u, &w, 4) == UC_ERR_OK && w == THUMB2_WFI);
}

bool Idle::idle_in_wfi(std::uint64_t end, const CoreInterrupts &lines, Line &line, Pacer &pacer)
{
    // A request wakes the core whether the CPSR masks it or not.
    if (lines.asserted()) {
        wfi_ = false;
        return true;
    }
    if (!options_.fast_forward) {
        const std::uint64_t stop = std::min(end, clock_.now() + WFI_STEPS);
        while (clock_.now() < stop && !lines.asserted()) {
            clock_.advance(1);
            tick_all();
        }
        return false;
    }
    // With nothing scheduled only the host can end the wait: time passes in
    // steps, paced as an idle poll is, and the run loop looks at the line
    // between them (with no host, at once to the run's end).
    const std::uint64_t ends = next_event();
    const std::uint64_t next =
        ends != UINT64_MAX ? ends : line.backend() == nullptr ? end : clock_.now() + HOST_STEP;
    const std::uint64_t goal = std::min({next, end, clock_.now() + pacer.quantum(Pacer::Wait::Idle)});
    const std::uint64_t limit = pacer.limit(Pacer::Wait::Idle, ends);
    if (limit < goal) {
        // Ahead of the wall clock: wait between slices (the host may send meanwhile).
        clock_.pass_to(limit);
        pacer.request_wait(goal, Pacer::Wait::Idle);
        return false;
    }
    clock_.pass_to(goal);
    return false;
}

} // namespace kestrel::board
