// What a debugger drives: breakpoints, single steps and the VFP registers.
// Both are built on run slices, without a code hook (with one installed the
// engine no longer stops cleanly in front of a block):
// - a breakpoint is an exit of the engine, so translated code ends in front
//   of it, and a block that starts at one is stopped by the block hook;
// - a step is a slice whose block holds the one instruction: an exit right
//   behind it ends a fall-through, the block hook stops in front of the next
//   block after a jump. (The engine's instruction count would install a code
//   hook whose traces stay in translated code and slow it down for good.)
#include "board.hpp"

#include "board_internal.hpp"

#include <algorithm>
#include <stdexcept>

namespace kestrel::board {

void Board::add_breakpoint(std::uint32_t address)
{
    address &= ~1u;
    if (at_breakpoint(address))
        return;
    breakpoints_.push_back(address);
    drop_code(address); // translated before, a block runs through it
}

void Board::remove_breakpoint(std::uint32_t address)
{
    address &= ~1u;
    const auto it = std::find(breakpoints_.begin(), breakpoints_.end(), address);
    if (it == breakpoints_.end())
        return;
    breakpoints_.erase(it);
    drop_code(address); // translated with a stop in front of it
}

bool Board::at_breakpoint(std::uint32_t address) const
{
    return std::find(breakpoints_.begin(), breakpoints_.end(), address & ~1u) != breakpoints_.end();
}

void Board::drop_code(std::uint32_t address)
{
    if (uc_ != nullptr)
        check(uc_ctl_remove_cache(uc_, static_cast<std::uint64_t>(address), static_cast<std::uint64_t>(address) + 4),
              "drop translated code");
}

RunResult Board::step(Limits limits)
{
    Target t;
    t.kind = Target::Step;
    return run_target(t, limits);
}

void Board::set_exits(std::uint32_t until, std::uint32_t skip)
{
    if (breakpoints_.empty() && !stepping_) {
        if (exits_on_)
            check(uc_ctl_exits_disable(uc_), "stop using exits");
        exits_on_ = false;
        return;
    }
    if (!exits_on_)
        check(uc_ctl_exits_enable(uc_), "use exits");
    exits_on_ = true;
    std::vector<std::uint64_t> exits;
    for (std::uint32_t b : breakpoints_)
        if (b != skip)
            exits.push_back(b);
    if (until != NEVER)
        exits.push_back(until);
    check(uc_ctl_set_exits(uc_, exits.data(), exits.size()), "set the exits");
}

void Board::step_slice()
{
    const std::uint32_t at = pc();
    const bool thumb = (cpsr() & CPSR_T) != 0;
    std::uint32_t length = 4;
    if (thumb) {
        // A Thumb instruction is 32 bits when its first halfword starts 0b11101, 0b11110 or 0b11111.
        std::uint16_t first = 0;
        const bool read = uc_mem_read(uc_, at, &first, 2) == UC_ERR_OK;
        length = read && (first >> 11) >= 0x1D ? 4u : 2u;
    }
    // The instruction's block is translated anew, ending with an exit right
    // behind it; a jump elsewhere is stopped by the block hook in front of
    // the next block.
    stepping_ = true;
    step_counted_ = false;
    set_exits(at + length, at);
    drop_code(at);
    drop_code(at + length);
    last_block_size_ = 0;
    stop_at_block_ = false;
    const uc_err err = uc_emu_start(uc_, at | (thumb ? 1u : 0u), NEVER, 0, 0);
    stepping_ = false;
    // Translated with the step's exits: with a stop behind the instruction,
    // without the one at `at`.
    drop_code(at);
    drop_code(at + length);
    take_exception(err);
}

std::uint64_t Board::vfp_d(unsigned n) const
{
    if (n > 31)
        throw std::out_of_range("VFP register number");
    std::uint64_t v = 0;
    check(uc_reg_read(uc_, UC_ARM_REG_D0 + static_cast<int>(n), &v), "read a VFP register");
    return v;
}

void Board::set_vfp_d(unsigned n, std::uint64_t value)
{
    if (n > 31)
        throw std::out_of_range("VFP register number");
    check(uc_reg_write(uc_, UC_ARM_REG_D0 + static_cast<int>(n), &value), "write a VFP register");
}

std::uint32_t Board::fpscr() const
{
    std::uint32_t v = 0;
    check(uc_reg_read(uc_, UC_ARM_REG_FPSCR, &v), "read FPSCR");
    return v;
}

void Board::set_fpscr(std::uint32_t value) { check(uc_reg_write(uc_, UC_ARM_REG_FPSCR, &value), "write FPSCR"); }

} // namespace kestrel::board
