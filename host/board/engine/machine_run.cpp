// The run loop: the machine runs in slices of the engine; between slices the
// line services its backend, the pacer may hold the clock, the models' time
// passes and the loop decides whether the run stops. Stops are taken in
// front of a block (on_block).
#include "machine.hpp"

#include "block_counts.hpp"
#include "core_interrupts.hpp"
#include "debugger.hpp"
#include "engine_regs.hpp"
#include "fast_forward.hpp"
#include "hex_text.hpp"
#include "line.hpp"
#include "pacer.hpp"

#include <algorithm>
#include <limits>

namespace kestrel::board {

namespace {
constexpr std::uint32_t SYSTEM_STACK_TOP = 0x08001000u;
} // namespace

void Machine::on_block(std::uint64_t address, std::uint32_t size)
{
    // Stops are taken here, in front of a block, where the CPU state is whole:
    // Unicorn resumes a block stopped in the middle from its start.
    memory_.mark_code(address, size); // translated now, whether it runs or not
    if (!cycles_.seen(address, size))
        look_at_code(address, size);
    Debugger &debugger = parts_->debugger;
    if (debugger.stepping()) {
        // The stepped instruction's block runs; the next one does not.
        if (debugger.step_block_done()) {
            uc_emu_stop(uc_);
            return;
        }
        clock_.advance(1);
        clock_.set_last_block(address, size);
        parts_->debugger.count_watches(static_cast<std::uint32_t>(address), 1, 1); // the one instruction
        if (block_counts_ != nullptr)
            block_counts_->enter(address, size, 1); // the stepped instruction's block is that one instruction
        return;
    }
    if (target_ != nullptr && target_->outside(address)) {
        uc_emu_stop(uc_); // a range step ends in front of the first block outside the range
        return;
    }
    // An interrupt request the CPSR lets in (it rose, or an instruction unmasked it) is taken here.
    if (parts_->interrupts.asserted() && parts_->interrupts.unmasked(cpu_.cpsr()))
        stops_.stop_at_next_block();
    if (options_.fast_forward && !stops_.at_block() && clock_.now() < clock_.slice_end())
        parts_->fast_forward.at_block(address, size);
    if (stops_.at_block() || clock_.now() >= clock_.slice_end() ||
        (!debugger.breakpoints().empty() && debugger.at_breakpoint(static_cast<std::uint32_t>(address)))) {
        stops_.clear_at_block();
        uc_emu_stop(uc_); // this block does not run: not counted
        return;
    }
    if (target_ != nullptr && target_->kind == Target::Pc) {
        if (leave_target_first_) {
            // Started at the awaited address: run this one block, stop at the next.
            if (left_target_) {
                uc_emu_stop(uc_);
                return;
            }
            left_target_ = true;
        } else if (address == target_->pc) {
            // Reached by a jump into an already translated block: the engine's
            // own stop address is not looked at then.
            target_->matched = true;
            uc_emu_stop(uc_);
            return;
        }
    }
    clock_.advance(std::max<std::uint32_t>(size / 4u, 1u));
    if (block_counts_ != nullptr || debugger.watching())
        count_passes(static_cast<std::uint32_t>(address), size, 1); // the last block still the one before
    clock_.set_last_block(address, size);
}

// ------------------------------------------------------------- running

RunResult Machine::run_target(Target &target, const Limits &limits)
{
    auto plus = [](std::uint64_t a, std::uint64_t b) {
        return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
    };
    std::uint64_t executed = 0;  // before a reset in the middle of the run
    std::uint64_t base = clock_.now(); // the time when counting (re)started
    std::uint64_t budget_end = plus(clock_.now(), limits.instructions);
    const auto deadline = std::chrono::steady_clock::now() + limits.wall;
    bool from_target = target.kind == Target::Pc && cpu_.pc() == target.pc;
    Debugger &debugger = parts_->debugger;
    if (target.kind == Target::Pc || target.kind == Target::Range) {
        // Blocks translated before hold the address inside; translated anew,
        // they end in front of it, where the engine stops.
        drop_code(target.kind == Target::Pc ? target.pc : target.range_end);
    }
    std::uint64_t stuck = 0; // slices in a row that ran nothing

    target_ = &target;
    stops_.clear();
    diagnostics_.forget_access();
    step_first_ = target.kind != Target::Step && debugger.at_breakpoint(cpu_.pc());
    auto finish = [&](StopReason reason, std::string message = {}) {
        parts_->line.flush(); // what the firmware sent reaches the host before the caller looks
        target_ = nullptr;
        stops_.clear();
        leave_target_first_ = false;
        step_first_ = false;
        return RunResult{reason, executed + (clock_.now() - base), std::move(message)};
    };

    for (;;) {
        if (stops_.take_stop_request())
            return finish(StopReason::Stopped);
        if (interrupt_poll_ && interrupt_poll_())
            return finish(StopReason::Interrupted);
        if (stops_.reset_requested()) {
            // Time starts again at 0: carry the budgets over.
            const std::uint64_t ran = clock_.now() - base;
            executed += ran;
            const std::uint64_t left = budget_end - clock_.now();
            const std::uint64_t instructions_left =
                target.instructions_end > clock_.now() ? target.instructions_end - clock_.now() : 0;
            reset(*stops_.take_reset_request());
            base = clock_.now();
            budget_end = plus(clock_.now(), left);
            target.instructions_end = clock_.now() + instructions_left;
            from_target = false;
            step_first_ = false;
        }
        // The models first: output that left the TX pin by now goes out
        // before any wait (a delay that starts right after an ACK must not
        // hold it back).
        idle_.tick_all();
        parts_->line.service(0);
        parts_->pacer.between_slices();
        idle_.tick_all();
        if (stops_.stopping())
            return finish(stops_.reason(), stops_.message());
        if (target.matched) {
            switch (target.kind) {
            case Target::Output: return finish(StopReason::OutputMatched);
            case Target::Pc: return finish(StopReason::PcReached);
            case Target::Polls: return finish(StopReason::PollsReached);
            case Target::Step:
            case Target::Range: return finish(StopReason::Stepped);
            default: break;
            }
        }
        if (target.kind != Target::Step && !step_first_ && debugger.at_breakpoint(cpu_.pc()))
            return finish(StopReason::Breakpoint);
        const std::uint64_t end =
            target.kind == Target::Instructions ? std::min(budget_end, target.instructions_end) : budget_end;
        if (target.kind == Target::Instructions && clock_.now() >= target.instructions_end)
            return finish(StopReason::Done);
        if (clock_.now() >= end)
            return finish(StopReason::Budget);
        if (std::chrono::steady_clock::now() >= deadline)
            return finish(StopReason::WallClock);
        if (parts_->line.holding())
            continue; // an answer became held between slices: the line waits for it first
        if (idle_.waiting_for_interrupt() &&
            !idle_.idle_in_wfi(clock_.wake_at() > clock_.now() ? std::min(end, clock_.wake_at()) : end,
                               parts_->interrupts, parts_->line, parts_->pacer))
            continue; // time passed towards the next event: the models see it first
        if (parts_->interrupts.take())
            from_target = step_first_ = false; // at an instruction boundary, into the handler

        run_slice(target, end, from_target, stuck);
        from_target = false;
    }
}

RunResult Machine::run(Limits limits)
{
    Target t;
    return run_target(t, limits);
}

RunResult Machine::run_for(std::uint64_t instructions, Limits limits)
{
    Target t;
    t.kind = Target::Instructions;
    t.instructions_end = clock_.now() + instructions;
    limits.instructions = std::max(limits.instructions, instructions);
    return run_target(t, limits);
}

RunResult Machine::run_until_pc(std::uint32_t address, Limits limits)
{
    Target t;
    t.kind = Target::Pc;
    t.pc = address & ~1u;
    return run_target(t, limits);
}

// One slice of the engine, from the PC up to `end` instructions at most (or
// SLICE), then the exception the slice ended in, if any.
void Machine::run_slice(Target &target, std::uint64_t end, bool from_target, std::uint64_t &stuck)
{
    if (cycles_.traps(cpu_.pc())) {
        run_cycle_counter(target);
        return;
    }
    if (target.kind == Target::Step || step_first_ || target.outside(cpu_.pc())) {
        // A range step that starts outside its range is one step.
        parts_->debugger.step_slice();
        target.matched = target.kind == Target::Step || target.outside(cpu_.pc());
        step_first_ = false;
        return;
    }
    // A slice ends at the models' next event, where a request may rise.
    const std::uint64_t now = clock_.now();
    std::uint64_t slice_end = std::min({end, now + SLICE, std::max(idle_.next_event(), now + 1)});
    for (const std::uint32_t a : code_to_drop_)
        drop_code(a);
    code_to_drop_.clear();
    if (clock_.wake_at() > now)
        slice_end = std::min(slice_end, clock_.wake_at());
    clock_.start_slice(slice_end);
    const std::uint32_t until = target.kind == Target::Pc && !from_target ? target.pc
                                : target.kind == Target::Range           ? target.range_end
                                                                         : NEVER;
    parts_->debugger.set_exits(until);
    leave_target_first_ = from_target;
    left_target_ = false;
    stops_.clear_at_block();
    const std::uint32_t begin = cpu_.pc() | ((cpu_.cpsr() & CPSR_T) ? 1u : 0u);
    const std::uint64_t before = clock_.now();
    if (options_.fast_forward)
        parts_->fast_forward.new_slice();
    const uc_err err = uc_emu_start(uc_, begin, until, 0, 0);
    leave_target_first_ = false;
    if (err == UC_ERR_OK && clock_.now() == before && cpu_.pc() == (begin & ~1u) && !stops_.stopping() && !target.matched &&
        !exceptions_.pending() && !stops_.reset_requested() && !stops_.stop_requested() &&
        !parts_->pacer.wait_asked()) {
        // A block at the PC that ends the run at once: translate it anew. (A
        // pace wait asked for in front of a loop's first block, again after a
        // wait that a loaded machine let run late, is no such block.)
        if (++stuck > 2) {
            stops_.stop_now(StopReason::Fault, "the emulator makes no progress at pc " + hex(cpu_.pc()));
        } else {
            drop_code(begin & ~1u);
        }
    } else {
        stuck = 0;
    }

    if (stops_.reset_requested())
        return; // the engine is replaced before the next slice
    const bool wfi = idle_.ended_in_wfi(err);
    exceptions_.take(err);
    idle_.set_waiting(wfi && !stops_.stopping());
    if (target.kind == Target::Pc && !stops_.stopping() && cpu_.pc() == target.pc)
        target.matched = true;
    if (target.outside(cpu_.pc()) && !stops_.stopping())
        target.matched = true; // left the range: by a jump, at its end or into an exception
}

// ------------------------------------------------------------- calls

CallResult Machine::call(std::uint32_t address, const std::vector<std::uint32_t> &args, Limits limits)
{
    uc_context *saved = nullptr;
    check_engine(uc_context_alloc(uc_, &saved), "allocate a CPU context");
    check_engine(uc_context_save(uc_, saved), "save the CPU context");

    const std::uint32_t thumb = (address & 1u) ? CPSR_T : 0u;
    cpu_.set_cpsr((cpu_.cpsr() & ~(CPSR_MODE | CPSR_T)) | static_cast<std::uint32_t>(Mode::System) | CPSR_I | CPSR_F |
                  thumb);
    std::uint32_t sp = cpu_.reg(13);
    if (sp < MemoryMap::RAM_BASE + 0x100 || sp > MemoryMap::RAM_BASE + MemoryMap::RAM_SIZE)
        sp = SYSTEM_STACK_TOP;
    sp = (sp - 64u) & ~7u; // clear of whatever the caller keeps at its SP
    const std::size_t stacked = args.size() > 4 ? args.size() - 4 : 0;
    sp -= static_cast<std::uint32_t>((4 * stacked + 7) & ~std::size_t{7});
    for (std::size_t i = 0; i < stacked; ++i)
        memory_.write_u32(sp + static_cast<std::uint32_t>(4 * i), args[4 + i]);
    for (unsigned i = 0; i < 4; ++i)
        cpu_.set_reg(i, i < args.size() ? args[i] : 0u);
    cpu_.set_reg(13, sp);
    cpu_.set_reg(14, MemoryMap::RETURN_PAGE);
    cpu_.set_reg(15, address & ~1u);

    const bool wfi = idle_.waiting_for_interrupt(); // a call runs whatever the caller waited in
    idle_.set_waiting(false);
    CallResult result;
    Target t;
    t.kind = Target::Pc;
    t.pc = MemoryMap::RETURN_PAGE;
    result.run = run_target(t, limits);
    result.r0 = cpu_.reg(0);
    check_engine(uc_context_restore(uc_, saved), "restore the CPU context");
    uc_context_free(saved);
    idle_.set_waiting(wfi);
    return result;
}

} // namespace kestrel::board
