// Fast-forward of polling loops. The board watches which blocks run between
// two reads of the same status register; when that cycle decodes as a polling
// loop and the register's model says the value holds for a while, the passes
// up to the first one that could see a change (or leave the loop, or cross a
// stop the run would make) are skipped in one step at the head of the loop:
// registers, time, the model's read count, access counts and watches end up
// as executing the passes would leave them.
#include "board.hpp"

#include "HL_reg_map.h"
#include "board_internal.hpp"
#include "reg_util.hpp"

#include <algorithm>
#include <cstring>

namespace kestrel::board {

namespace {
constexpr int SKIP_COUNT = 15; // r0..r14: the PC is the loop's head
constexpr std::uint32_t NZCV = 0xF0000000u;
} // namespace

void Board::note_read(Page &page, std::uint32_t offset, Peripheral &p)
{
    Skipper &k = *skipper_;
    const std::uint32_t address = page.base + offset;
    if (last_block_ != k.read_block) {
        k.read_block = last_block_;
        k.trail.assign(1, PollLoop::Block{static_cast<std::uint32_t>(last_block_), last_block_size_});
        k.reads = 0;
        k.spoiled = false;
    } else if (address != k.read_address) {
        k.spoiled = true;
    }
    k.read_address = address;
    k.page = &page;
    k.peripheral = &p;
    ++k.reads;
}

void Board::note_write() { skipper_->spoiled = true; }

void Board::skip_at_block(std::uint64_t address, std::uint32_t size)
{
    Skipper &k = *skipper_;
    if (address == k.read_block) {
        if (k.reads == 1 && !k.spoiled && k.trail.size() <= Skipper::MAX_BLOCKS && !leave_target_first_)
            skip_passes(static_cast<std::uint32_t>(address));
        k.trail.assign(1, PollLoop::Block{static_cast<std::uint32_t>(address), size});
        k.reads = 0;
        k.spoiled = false;
    } else if (k.trail.size() <= Skipper::MAX_BLOCKS) {
        k.trail.push_back(PollLoop::Block{static_cast<std::uint32_t>(address), size});
    }
}

void Board::skip_passes(std::uint32_t head)
{
    Skipper &k = *skipper_;
    const PollLoop::Fetch fetch = [this](std::uint32_t a, std::uint32_t &w) {
        if (a < FLASH_SIZE - 3 && flash_accessible_)
            std::memcpy(&w, flash_file_->data() + a, 4);
        else if (a >= RAM_BASE && a - RAM_BASE < RAM_SIZE - 3)
            std::memcpy(&w, ram_.get() + (a - RAM_BASE), 4);
        else
            return false;
        return true;
    };
    auto it = k.loops.find(head);
    if (it != k.loops.end() && !it->second.ok && it->second.loop.blocks() == k.trail)
        return; // refused before (code that changes is looked at again only when the blocks do)
    if (it == k.loops.end() || !(it->second.loop.blocks() == k.trail) || !it->second.loop.same_code(fetch)) {
        Skipper::Entry e{};
        e.ok = e.loop.decode(k.trail, fetch);
        it = k.loops.insert_or_assign(head, std::move(e)).first;
    }
    if (!it->second.ok)
        return;
    const PollLoop &loop = it->second.loop;
    if (target_ != nullptr && target_->kind == Target::Pc)
        for (const PollLoop::Block &b : loop.blocks())
            if (target_->pc >= b.address && target_->pc - b.address < b.size)
                return; // the run stops inside the loop
    for (const PollLoop::Block &b : loop.blocks())
        for (std::uint32_t bp : breakpoints_)
            if (bp >= b.address && bp - b.address < b.size)
                return; // every pass stops at the breakpoint

    CoreState s;
    void *ptrs[SKIP_COUNT];
    for (int i = 0; i < SKIP_COUNT; ++i)
        ptrs[i] = &s.r[i];
    check(uc_reg_read_batch(uc_, const_cast<int *>(CORE_REGS), ptrs, SKIP_COUNT), "read the core registers");
    const std::uint32_t psr = cpsr();
    if ((psr & CPSR_T) != 0)
        return;
    s.r[15] = head;
    s.nzcv = psr & NZCV;
    if (loop.read_address(s) != k.read_address)
        return;
    Peripheral &p = *k.peripheral;
    const std::uint32_t offset = k.read_address - p.base();
    const bool line_poll = &p == sci_.get() && offset == KREG(sciBASE_t, FLR);
    const bool idle = line_poll && sci_->idle();

    std::uint32_t value = 0;
    std::uint64_t until = 0;
    if (!p.steady_read(offset, icount_, value, until))
        return;
    const std::uint64_t n = loop.pass_instructions();
    if (paced_limit(idle) < std::min(until, icount_ + PACE_QUANTUM)) {
        wait_for(std::min(until, icount_ + PACE_QUANTUM), idle);
        if (stop_at_block_ || !p.steady_read(offset, icount_, value, until))
            return; // the host may have sent something: look again next pass
    }
    const std::uint64_t now = icount_;

    // Passes whose read comes before `until`.
    std::uint64_t passes = ~0ull;
    const std::uint64_t read_at = now + loop.counted_at_read();
    if (until != ~0ull)
        passes = until > read_at ? (until - read_at - 1) / n + 1 : 0;
    // Passes whose blocks all start before the slice ends.
    const std::uint64_t last_start = n - loop.blocks().back().size / 4;
    passes = std::min(passes, slice_end_ > now + last_start ? (slice_end_ - now - last_start - 1) / n + 1 : 0);
    // The run's own stops: a poll count, the pace.
    if (line_poll && target_ != nullptr && target_->kind == Target::Polls) {
        const std::uint64_t left = target_->polls_end - sci_->flag_reads();
        passes = std::min(passes, left > 1 ? left - 1 : 0);
    }
    const std::uint64_t limit = paced_limit(idle);
    if (limit != ~0ull)
        passes = std::min(passes, limit > now ? (limit - now) / n : 0);
    passes = loop.passes_inside(s, value, passes);
    if (passes < 2)
        return;

    const CoreState t = loop.after(s, value, passes);
    for (int i = 0; i < SKIP_COUNT; ++i)
        if (t.r[i] != s.r[i])
            check(uc_reg_write(uc_, CORE_REGS[i], &t.r[i]), "write a core register");
    if (t.nzcv != s.nzcv)
        set_cpsr((psr & ~NZCV) | t.nzcv);
    icount_ += passes * n;
    k.page->counts[(k.read_address - k.page->base) / 4].reads += passes;
    p.skipped_reads(offset, passes);
    for (Watch &w : watches_)
        for (const PollLoop::Block &b : loop.blocks())
            if (w.address >= b.address && w.address - b.address < b.size)
                w.hits += passes;
    polls_since_pace_ += line_poll ? passes : 0;
    skipped_passes_ += passes;
}

} // namespace kestrel::board
