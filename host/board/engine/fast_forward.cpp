// Fast-forward of loops: the skippers at block entry and the step over the skipped passes.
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
// How far a delay may run ahead of its pace before the board waits.
constexpr std::uint64_t DELAY_LAG = HCLK_HZ / 1000;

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

std::size_t refused_slot(std::uint32_t head, std::uint32_t last, std::size_t slots)
{
    return ((head >> 2) ^ (last >> 4)) % slots;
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
    polls_.clear();
    known_ = Known{};
    new_slice();
    refused_.fill(Refused{});
    counts_.clear();
}

void FastForward::new_slice()
{
    seen_.fill(Seen{});
    seen_next_ = 0;
}

void FastForward::note_read(MemoryMap::Page &page, std::uint32_t offset, Peripheral &p)
{
    const std::uint32_t address = page.base + offset;
    const std::uint64_t block = machine_.clock().last_block();
    ++accesses_;
    if (block != read_block_) {
        read_block_ = block;
        trail_.clear();
        trail_.push_back(PollLoop::Block{static_cast<std::uint32_t>(block), machine_.clock().last_block_size()});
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
    const auto head = static_cast<std::uint32_t>(address);
    // One pass since the last read, or the known loop entered again (from
    // outside, or after other accesses: the character it waited for was sent).
    const bool pass = address == read_block_ && reads_ == 1 && !spoiled_ && trail_.size() <= MAX_BLOCKS;
    if (!machine_.leaving_target()) {
        if (pass)
            skip_polls(head, read_address_, *page_, *peripheral_, true);
        else if (head == known_.head)
            skip_polls(head, known_.address, *known_.page, *known_.peripheral, false);
    }
    if (address == read_block_) {
        trail_.clear();
        trail_.push_back(PollLoop::Block{head, size});
        reads_ = 0;
        spoiled_ = false;
    } else if (trail_.size() <= MAX_BLOCKS) {
        trail_.push_back(PollLoop::Block{head, size});
    }

    // A block entered again within MAX_BLOCKS blocks of this slice, with no
    // register access since: a cycle that may be a counting loop.
    for (std::size_t k = 1; k <= MAX_BLOCKS; ++k) {
        const Seen &s = seen_[(seen_next_ + MAX_BLOCKS - k) % MAX_BLOCKS];
        if (s.address == head) {
            if (s.accesses == accesses_ && !machine_.leaving_target())
                skip_count(head, k);
            break;
        }
    }
    seen_[seen_next_] = Seen{head, size, accesses_};
    seen_next_ = (seen_next_ + 1) % MAX_BLOCKS;
}

const PollLoop *FastForward::loop_at(Loops &loops, std::uint32_t head, const std::vector<PollLoop::Block> &blocks,
                                     PollLoop::Kind kind)
{
    const PollLoop::Fetch fetch = code_fetch();
    auto it = loops.find(head);
    if (it != loops.end() && !it->second.ok && it->second.loop.blocks() == blocks)
        return nullptr; // refused before (code that changes is looked at again only when the blocks do)
    if (it == loops.end() || !(it->second.loop.blocks() == blocks) || !it->second.loop.same_code(fetch)) {
        Entry e{};
        e.ok = e.loop.decode(blocks, fetch, kind);
        it = loops.insert_or_assign(head, std::move(e)).first;
    }
    return it->second.ok ? &it->second.loop : nullptr;
}

bool FastForward::stops_inside(const PollLoop &loop, bool &leaves_range) const
{
    const Machine::Target *target = machine_.target();
    leaves_range = false;
    if (debugger_.breakpoints().empty() &&
        (target == nullptr || (target->kind != Machine::Target::Pc && target->kind != Machine::Target::Range)))
        return false; // nothing can stop inside it
    if (target != nullptr && target->kind == Machine::Target::Pc)
        for (const PollLoop::Block &b : loop.blocks())
            if (target->pc >= b.address && target->pc - b.address < b.size)
                return true; // the run stops inside the loop
    leaves_range = false; // a pass runs outside the current range step's range
    if (target != nullptr && target->kind == Machine::Target::Range)
        for (const PollLoop::Block &b : loop.blocks())
            leaves_range = leaves_range || target->outside(b.address) || target->outside(b.address + b.size - 1);
    for (const PollLoop::Block &b : loop.blocks())
        if (debugger_.breakpoint_inside(b.address, b.size))
            return true; // every pass stops at the breakpoint
    return false;
}

bool FastForward::head_state(const PollLoop &loop, std::uint32_t head, CoreState &s, std::uint32_t &psr) const
{
    // Only the registers the loop touches (the others read as 0 in `s` and
    // stay as they are): a skip per character must be cheap.
    int ids[SKIP_COUNT + 1];
    void *ptrs[SKIP_COUNT + 1];
    int count = 0;
    for (int i = 0; i < SKIP_COUNT; ++i) {
        if ((loop.registers() >> i) & 1u) {
            ids[count] = CORE_REGS[i];
            ptrs[count++] = &s.r[i];
        }
    }
    ids[count] = UC_ARM_REG_CPSR;
    ptrs[count++] = &psr;
    check_engine(uc_reg_read_batch(machine_.engine(), ids, ptrs, count), "read the core registers");
    if ((psr & CPSR_T) != 0)
        return false;
    s.r[15] = head;
    s.nzcv = psr & NZCV;
    return true;
}

std::uint64_t FastForward::passes_inside(const PollLoop &loop, bool known, const CoreState &s, std::uint32_t value,
                                         CoreState &one)
{
    if (known && known_.seen && known_.value == value && known_.in.nzcv == s.nzcv) {
        bool same = true;
        for (std::uint32_t m = loop.registers(); m != 0 && same; m &= m - 1)
            same = known_.in.r[__builtin_ctz(m)] == s.r[__builtin_ctz(m)];
        if (same) {
            one = known_.one;
            return known_.inside;
        }
    }
    const std::uint64_t inside = loop.passes_inside(s, value, ~0ull, &one);
    if (known) {
        known_.seen = true;
        known_.in = s;
        known_.one = one;
        known_.value = value;
        known_.inside = inside;
    }
    return inside;
}

std::uint64_t FastForward::passes_to_skip(const PollLoop &loop, std::uint64_t inside, std::uint64_t until,
                                          Pacer::Wait wait, std::uint64_t line_polls_left)
{
    const std::uint64_t now = machine_.clock().now();
    const std::uint64_t n = loop.pass_instructions();
    // Passes that stay in the loop: its own way out bounds the wait below too.
    if (inside == 0)
        return 0;
    const std::uint64_t leaves = inside > (~0ull - now) / n ? ~0ull : now + inside * n;
    const std::uint64_t quantum_end = std::min({until, leaves, now + pacer_.quantum(wait)});
    // The firmware's own end of the wait, if the loop has one.
    const std::uint64_t ends = inside == ~0ull ? ~0ull : leaves;
    if (pacer_.limit(wait, ends) < quantum_end) {
        // Ahead of the wall clock: the run loop waits in front of this block
        // (the host may send meanwhile), then the loop runs on from its head.
        pacer_.request_wait(quantum_end, wait);
        return 0;
    }

    // Passes whose read comes before `until`.
    std::uint64_t passes = inside;
    const std::uint64_t read_at = now + loop.counted_at_read();
    if (until != ~0ull)
        passes = std::min(passes, until > read_at ? (until - read_at - 1) / n + 1 : 0);
    // Passes whose blocks all start before the slice ends.
    const std::uint64_t last_start = n - loop.blocks().back().size / 4;
    const std::uint64_t slice_end = machine_.clock().slice_end();
    passes = std::min(passes, slice_end > now + last_start ? (slice_end - now - last_start - 1) / n + 1 : 0);
    // The run's own stops: a poll count, the pace.
    passes = std::min(passes, line_polls_left > 1 ? line_polls_left - 1 : 0);
    const std::uint64_t limit = pacer_.limit(wait, ends);
    if (limit != ~0ull)
        passes = std::min(passes, limit > now ? (limit - now) / n : 0);
    return passes;
}

bool FastForward::skip(const PollLoop &loop, const CoreState &s, const CoreState &one, std::uint32_t psr,
                       std::uint32_t value, std::uint64_t passes, bool leaves_range)
{
    // Without a count every pass leaves what the first one left.
    const CoreState t = passes == 1 || !loop.counts() ? one : loop.after(s, value, passes);
    if (leaves_range && !same_registers(s, t))
        return false; // the debugger would see the passes that left its range
    for (std::uint32_t m = loop.registers(); m != 0; m &= m - 1) {
        const int i = __builtin_ctz(m);
        if (t.r[i] != s.r[i])
            check_engine(uc_reg_write(machine_.engine(), CORE_REGS[i], &t.r[i]), "write a core register");
    }
    if (t.nzcv != s.nzcv)
        machine_.cpu().set_cpsr((psr & ~NZCV) | t.nzcv);
    machine_.clock().advance(passes * loop.pass_instructions());
    for (const PollLoop::Block &b : loop.blocks())
        machine_.count_passes(b.address, b.size, passes);
    skipped_passes_ += passes;
    return true;
}

const PollLoop *FastForward::known_loop()
{
    Entry &e = *known_.entry;
    if (!e.ok)
        return nullptr;
    // Code in flash changes only through the machine, which counts it.
    const bool in_flash = e.loop.blocks().back().address < MemoryMap::FLASH_SIZE;
    if (!in_flash || machine_.memory().code_epoch() != known_.code_epoch) {
        if (!e.loop.same_code(code_fetch()))
            return nullptr;
        known_.code_epoch = machine_.memory().code_epoch();
    }
    return &e.loop;
}

void FastForward::skip_polls(std::uint32_t head, std::uint32_t address, MemoryMap::Page &page, Peripheral &p,
                             bool from_trail)
{
    bool known = head == known_.head;
    const PollLoop *loop = known ? known_loop() : nullptr;
    if (known && loop == nullptr) {
        known_ = Known{}; // its code changed: decoded anew from a pass, if this is one
        known = false;
    }
    if (loop == nullptr && from_trail)
        loop = loop_at(polls_, head, trail_, PollLoop::Kind::Polling);
    bool leaves_range = false;
    if (loop == nullptr || stops_inside(*loop, leaves_range))
        return;
    CoreState s;
    std::uint32_t psr = 0;
    if (!head_state(*loop, head, s, psr) || loop->read_address(s) != address)
        return;
    const std::uint32_t offset = address - p.base();
    const Peripheral::Poll poll = p.poll_kind(offset);
    const bool line_poll = poll != Peripheral::Poll::None;
    const bool idle = poll == Peripheral::Poll::Idle;

    std::uint32_t value = 0;
    std::uint64_t until = 0;
    if (!p.steady_read(offset, machine_.clock().now(), value, until))
        return;
    std::uint64_t polls_left = ~0ull;
    const Machine::Target *target = machine_.target();
    if (line_poll && target != nullptr && target->kind == Machine::Target::Polls)
        polls_left = target->polls_end - p.polls();
    CoreState one;
    const std::uint64_t inside = passes_inside(*loop, known, s, value, one);
    const std::uint64_t passes = passes_to_skip(*loop, inside, until, Pacer::wait_of(idle), polls_left);
    if (passes < 2 || !skip(*loop, s, one, psr, value, passes, leaves_range))
        return;
    page.counts[(address - page.base) / 4].reads += passes;
    p.skipped_reads(offset, passes);
    if (!known) {
        // Entered again from outside, the loop is skipped before its first read.
        known_ = Known{};
        known_.head = head;
        known_.address = address;
        known_.page = &page;
        known_.peripheral = &p;
        known_.entry = &polls_.find(head)->second;
        known_.code_epoch = machine_.memory().code_epoch();
    }
}

void FastForward::skip_count(std::uint32_t head, std::size_t cycle)
{
    const std::uint32_t last = seen_[(seen_next_ + MAX_BLOCKS - 1) % MAX_BLOCKS].address;
    Refused &refused = refused_[refused_slot(head, last, REFUSED)];
    if (refused.head == head && refused.last == last && refused.cycle == cycle)
        return;
    cycle_.clear();
    for (std::size_t k = cycle; k >= 1; --k) {
        const Seen &b = seen_[(seen_next_ + MAX_BLOCKS - k) % MAX_BLOCKS];
        cycle_.push_back(PollLoop::Block{b.address, b.size});
    }
    const PollLoop *loop = loop_at(counts_, head, cycle_, PollLoop::Kind::Counting);
    if (loop == nullptr) {
        refused = Refused{head, last, static_cast<std::uint32_t>(cycle)};
        return;
    }
    bool leaves_range = false;
    if (stops_inside(*loop, leaves_range))
        return;
    CoreState s;
    std::uint32_t psr = 0;
    if (!head_state(*loop, head, s, psr))
        return;
    // The word a pass loads: memory that no pass changes (a register access
    // would have been counted), readable now as in the pass before.
    std::uint32_t value = 0;
    if (loop->reads()) {
        const std::uint32_t address = loop->read_address(s);
        if ((address & 3u) != 0 || !machine_.memory().fetch(address, value))
            return;
    }
    CoreState one;
    std::uint64_t passes =
        passes_to_skip(*loop, loop->passes_inside(s, value, ~0ull, &one), ~0ull, Pacer::Wait::Busy, ~0ull);
    // A delay keeps to the pace the pacer gives it, skipping first and waiting
    // after: what the firmware sent just before it (an ACK still on the line)
    // leaves at the delay's start, not after its first wait. A short one, or a
    // lag of a millisecond, waits for nothing.
    const std::uint64_t now = machine_.clock().now(), limit = pacer_.limit(Pacer::Wait::Delay);
    if (limit != ~0ull) {
        const std::uint64_t ahead = std::max(limit, now) + pacer_.quantum(Pacer::Wait::Delay);
        passes = std::min(passes, (ahead - now) / loop->pass_instructions());
    }
    if (passes < 2 || !skip(*loop, s, one, psr, value, passes, leaves_range))
        return;
    if (limit != ~0ull && machine_.clock().now() > limit + DELAY_LAG)
        pacer_.request_wait(machine_.clock().now(), Pacer::Wait::Delay);
}

} // namespace kestrel::board
