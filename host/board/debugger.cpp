// Breakpoints and single steps on the machine's run slices.
#include "debugger.hpp"

#include "engine_regs.hpp"
#include "machine.hpp"

#include <algorithm>
#include <stdexcept>

namespace kestrel::board {

void Debugger::add_breakpoint(std::uint32_t address)
{
    address &= ~1u;
    if (at_breakpoint(address))
        return;
    breakpoints_.push_back(address);
    machine_.drop_code(address); // translated before, a block runs through it
}

void Debugger::remove_breakpoint(std::uint32_t address)
{
    address &= ~1u;
    const auto it = std::find(breakpoints_.begin(), breakpoints_.end(), address);
    if (it == breakpoints_.end())
        return;
    breakpoints_.erase(it);
    machine_.drop_code(address); // translated with a stop in front of it
}

void Debugger::watch_pc(std::uint32_t address)
{
    address &= ~1u;
    for (const Watch &w : watches_)
        if (w.address == address)
            return;
    watches_.push_back(Watch{address, 0, nullptr});
}

void Debugger::on_pc(std::uint32_t address, std::function<void()> hit)
{
    address &= ~1u;
    watch_pc(address);
    for (Watch &w : watches_)
        if (w.address == address)
            w.hit = std::move(hit);
}

std::uint64_t Debugger::pc_hits(std::uint32_t address) const
{
    address &= ~1u;
    for (const Watch &w : watches_)
        if (w.address == address)
            return w.hits;
    return 0;
}

bool Debugger::at_breakpoint(std::uint32_t address) const
{
    return std::find(breakpoints_.begin(), breakpoints_.end(), address & ~1u) != breakpoints_.end();
}

bool Debugger::breakpoint_inside(std::uint32_t address, std::uint32_t size) const
{
    for (std::uint32_t bp : breakpoints_)
        if (bp >= address && bp - address < size)
            return true;
    return false;
}

RunResult Debugger::step(const Limits &limits)
{
    Machine::Target t;
    t.kind = Machine::Target::Step;
    return machine_.run_target(t, limits);
}

RunResult Debugger::step_range(std::uint32_t start, std::uint32_t end, const Limits &limits)
{
    Machine::Target t;
    t.kind = Machine::Target::Range;
    t.pc = start & ~1u;
    t.range_end = std::max(end & ~1u, t.pc);
    RunResult r = machine_.run_target(t, limits);
    machine_.drop_code(t.range_end); // translated with a stop in front of it
    return r;
}

bool Debugger::step_block_done()
{
    if (step_counted_)
        return true;
    step_counted_ = true;
    return false;
}

void Debugger::set_exits(std::uint32_t until, std::uint32_t skip)
{
    const std::vector<std::uint32_t> &fixed = machine_.cycle_counter().exits();
    if (breakpoints_.empty() && fixed.empty() && !stepping_) {
        if (exits_on_)
            check_engine(uc_ctl_exits_disable(machine_.engine()), "stop using exits");
        exits_on_ = false;
        return;
    }
    if (!exits_on_)
        check_engine(uc_ctl_exits_enable(machine_.engine()), "use exits");
    exits_on_ = true;
    std::vector<std::uint64_t> exits;
    for (std::uint32_t b : breakpoints_)
        if (b != skip)
            exits.push_back(b);
    for (std::uint32_t f : fixed) // instructions the machine carries out itself
        if (f != skip)
            exits.push_back(f);
    if (until != NEVER)
        exits.push_back(until);
    check_engine(uc_ctl_set_exits(machine_.engine(), exits.data(), exits.size()), "set the exits");
}

void Debugger::step_slice()
{
    const std::uint32_t at = machine_.cpu().pc();
    const bool thumb = (machine_.cpu().cpsr() & CPSR_T) != 0;
    std::uint32_t length = 4;
    if (thumb) {
        // A Thumb instruction is 32 bits when its first halfword starts 0b11101, 0b11110 or 0b11111.
        std::uint16_t first = 0;
        const bool read = uc_mem_read(machine_.engine(), at, &first, 2) == UC_ERR_OK;
        length = read && (first >> 11) >= 0x1D ? 4u : 2u;
    }
    // The instruction's block is translated anew, ending with an exit right
    // behind it; a jump elsewhere is stopped by the block hook in front of
    // the next block.
    stepping_ = true;
    step_counted_ = false;
    set_exits(at + length, at);
    machine_.drop_code(at);
    machine_.drop_code(at + length);
    machine_.clock().set_last_block_size(0);
    machine_.stops().clear_at_block();
    const uc_err err = uc_emu_start(machine_.engine(), at | (thumb ? 1u : 0u), NEVER, 0, 0);
    stepping_ = false;
    // Translated with the step's exits: with a stop behind the instruction,
    // without the one at `at`.
    machine_.drop_code(at);
    machine_.drop_code(at + length);
    machine_.exceptions().take(err);
}

} // namespace kestrel::board
