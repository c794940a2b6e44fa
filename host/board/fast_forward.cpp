// Fast-forward of polling loops: the skipper at block entry and the step over the skipped passes.
#include "fast_forward.hpp"

#include "debugger.hpp"
#include "engine_regs.hpp"
#include "pacer.hpp"

#include <algorithm>
#include <cstring>

namespace kestrel::board {

namespace {
constexpr int SKIP_COUNT = 15; // r0..r14: the PC is the loop's head
constexpr std::uint32_t NZCV = 0xF0000000u;

// A range step may skip passes that run outside its range only when they
// change no register: the debugger then sees at its stop what one pass
// leaves, and only the board's clock tells (as a peripheral's time runs on
// while a real core is halted).
bool same_registers(const CoreState &a, const CoreState &b)
{
    for (int i = 0; i < SKIP_COUNT; ++i)
        if (a.r[i] != b.r[i])
            return false;
    return a.nzcv == b.nzcv;
}
} // namespace

FastForward::FastForward(Machine &machine, Pacer &pacer, Debugger &debugger)
    : machine_(machine), pacer_(pacer), debugger_(debugger)
{
}

void FastForward::reset()
{
    read_block_ = ~0ull;
    read_address_ = 0;
    page_ = nullptr;
    peripheral_ = nullptr;
    reads_ = 0;
    spoiled_ = false;
    trail_.clear();
    loops_.clear();
}

void FastForward::note_read(Machine::Page &page, std::uint32_t offset, Peripheral &p)
{
    const std::uint32_t address = page.base + offset;
    const std::uint64_t block = machine_.last_block();
    if (block != read_block_) {
        read_block_ = block;
        trail_.assign(1, PollLoop::Block{static_cast<std::uint32_t>(block), machine_.last_block_size()});
        reads_ = 0;
        spoiled_ = false;
    } else if (address != read_address_) {
        spoiled_ = true;
    }
    read_address_ = address;
    page_ = &page;
    peripheral_ = &p;
    ++reads_;
}

void FastForward::at_block(std::uint64_t address, std::uint32_t size)
{
    if (address == read_block_) {
        if (reads_ == 1 && !spoiled_ && trail_.size() <= MAX_BLOCKS && !machine_.leaving_target())
            skip_passes(static_cast<std::uint32_t>(address));
        trail_.assign(1, PollLoop::Block{static_cast<std::uint32_t>(address), size});
        reads_ = 0;
        spoiled_ = false;
    } else if (trail_.size() <= MAX_BLOCKS) {
        trail_.push_back(PollLoop::Block{static_cast<std::uint32_t>(address), size});
    }
}

void FastForward::skip_passes(std::uint32_t head)
{
    const PollLoop::Fetch fetch = [this](std::uint32_t a, std::uint32_t &w) { return machine_.fetch(a, w); };
    auto it = loops_.find(head);
    if (it != loops_.end() && !it->second.ok && it->second.loop.blocks() == trail_)
        return; // refused before (code that changes is looked at again only when the blocks do)
    if (it == loops_.end() || !(it->second.loop.blocks() == trail_) || !it->second.loop.same_code(fetch)) {
        Entry e{};
        e.ok = e.loop.decode(trail_, fetch);
        it = loops_.insert_or_assign(head, std::move(e)).first;
    }
    if (!it->second.ok)
        return;
    const PollLoop &loop = it->second.loop;
    const Machine::Target *target = machine_.target();
    if (target != nullptr && target->kind == Machine::Target::Pc)
        for (const PollLoop::Block &b : loop.blocks())
            if (target->pc >= b.address && target->pc - b.address < b.size)
                return; // the run stops inside the loop
    bool leaves_range = false; // a pass runs outside the current range step's range
    if (target != nullptr && target->kind == Machine::Target::Range)
        for (const PollLoop::Block &b : loop.blocks())
            leaves_range = leaves_range || target->outside(b.address) || target->outside(b.address + b.size - 1);
    for (const PollLoop::Block &b : loop.blocks())
        if (debugger_.breakpoint_inside(b.address, b.size))
            return; // every pass stops at the breakpoint

    CoreState s;
    void *ptrs[SKIP_COUNT];
    for (int i = 0; i < SKIP_COUNT; ++i)
        ptrs[i] = &s.r[i];
    machine_.check(uc_reg_read_batch(machine_.engine(), const_cast<int *>(CORE_REGS), ptrs, SKIP_COUNT), "read the core registers");
    const std::uint32_t psr = machine_.cpsr();
    if ((psr & CPSR_T) != 0)
        return;
    s.r[15] = head;
    s.nzcv = psr & NZCV;
    if (loop.read_address(s) != read_address_)
        return;
    Peripheral &p = *peripheral_;
    const std::uint32_t offset = read_address_ - p.base();
    const Peripheral::Poll poll = p.poll_kind(offset);
    const bool line_poll = poll != Peripheral::Poll::None;
    const bool idle = poll == Peripheral::Poll::Idle;

    std::uint32_t value = 0;
    std::uint64_t until = 0;
    if (!p.steady_read(offset, machine_.now(), value, until))
        return;
    const std::uint64_t n = loop.pass_instructions();
    const std::uint64_t quantum_end = std::min(until, machine_.now() + pacer_.quantum(idle));
    if (pacer_.limit(idle) < quantum_end) {
        // Ahead of the wall clock: the run loop waits in front of this block
        // (the host may send meanwhile), then the loop runs on from its head.
        pacer_.request_wait(quantum_end, idle);
        return;
    }
    const std::uint64_t now = machine_.now();

    // Passes whose read comes before `until`.
    std::uint64_t passes = ~0ull;
    const std::uint64_t read_at = now + loop.counted_at_read();
    if (until != ~0ull)
        passes = until > read_at ? (until - read_at - 1) / n + 1 : 0;
    // Passes whose blocks all start before the slice ends.
    const std::uint64_t last_start = n - loop.blocks().back().size / 4;
    const std::uint64_t slice_end = machine_.slice_end();
    passes = std::min(passes, slice_end > now + last_start ? (slice_end - now - last_start - 1) / n + 1 : 0);
    // The run's own stops: a poll count, the pace.
    if (line_poll && target != nullptr && target->kind == Machine::Target::Polls) {
        const std::uint64_t left = target->polls_end - p.polls();
        passes = std::min(passes, left > 1 ? left - 1 : 0);
    }
    const std::uint64_t limit = pacer_.limit(idle);
    if (limit != ~0ull)
        passes = std::min(passes, limit > now ? (limit - now) / n : 0);
    passes = loop.passes_inside(s, value, passes);
    if (passes < 2)
        return;

    const CoreState t = loop.after(s, value, passes);
    if (leaves_range && !same_registers(s, t))
        return; // the debugger would see the passes that left its range
    for (int i = 0; i < SKIP_COUNT; ++i)
        if (t.r[i] != s.r[i])
            machine_.check(uc_reg_write(machine_.engine(), CORE_REGS[i], &t.r[i]), "write a core register");
    if (t.nzcv != s.nzcv)
        machine_.set_cpsr((psr & ~NZCV) | t.nzcv);
    machine_.advance(passes * n);
    page_->counts[(read_address_ - page_->base) / 4].reads += passes;
    p.skipped_reads(offset, passes);
    for (const PollLoop::Block &b : loop.blocks())
        machine_.count_watches(b.address, b.size, passes);
    if (line_poll)
        pacer_.skipped_polls(passes);
    skipped_passes_ += passes;
}

} // namespace kestrel::board
