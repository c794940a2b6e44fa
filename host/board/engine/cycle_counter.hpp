// The Cortex-R5's cycle counter (PMU: PMCR, PMCNTENSET/PMCNTENCLR, PMCCNTR)
// counting emulated cycles. The engine's own counter follows the host's
// clock, so the machine runs these instructions itself: each code page is
// looked at the first time code runs from it, and every MRC/MCR of those
// registers found there becomes an exit of the engine, in front of which
// the machine carries it out (the block before it ends there, so the count
// is exact to the instruction). Writes reach the engine's registers too, so
// reads of PMCR and the enables, and the event counters, stay the engine's.
//
// Simplifications: a Thumb instruction of these is taken as unconditional
// (inside an IT block too); code written to RAM after it first ran there is
// not looked at again; the event counters and the overflow flag are the
// engine's own and do not follow emulated time.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace kestrel::board {

class Cpu;

class CycleCounter {
public:
    // Where code may run: flash and RAM, looked at page by page.
    CycleCounter(std::uint32_t flash_size, std::uint32_t ram_base, std::uint32_t ram_size);

    void reset();
    // Flash [offset, offset + length) changed: its pages are looked at again.
    void forget(std::uint32_t offset, std::uint32_t length)
    {
        for (std::uint64_t a = offset & ~(PAGE - 1u); a < static_cast<std::uint64_t>(offset) + length; a += PAGE)
            if (page_index(a) < pages_.size())
                pages_[page_index(a)] = 0;
        last_page_ = ~0ull;
    }
    // Whether the pages of the block [address, address + size) have been
    // looked at (or are neither flash nor RAM). In front of every block: the
    // page seen last answers at once.
    bool seen(std::uint64_t address, std::uint32_t size)
    {
        const std::uint64_t page = address / PAGE;
        if (page == last_page_ && (address + size - 1u) / PAGE == page)
            return true;
        if (!seen(address) || !seen(address + size - 1u))
            return false;
        last_page_ = (address + size - 1u) / PAGE == page ? page : ~0ull;
        return true;
    }
    bool seen(std::uint64_t address) const
    {
        const std::size_t i = page_index(address);
        return i >= pages_.size() || pages_[i] != 0;
    }
    // Looks at the page holding `address` (`code` reads a word); returns the
    // addresses of the instructions found (new exits).
    template <typename Read> std::vector<std::uint32_t> look_at(std::uint64_t address, Read code)
    {
        std::vector<std::uint32_t> found;
        const std::size_t i = page_index(address);
        if (i >= pages_.size())
            return found;
        pages_[i] = 1;
        last_page_ = ~0ull;
        const std::uint32_t base = static_cast<std::uint32_t>(address) & ~(PAGE - 1u);
        for (std::uint32_t a = base; a < base + PAGE; a += 2) {
            std::uint32_t w = 0;
            // Either state's encoding: which one the code is in is known only when it runs.
            if (code(a, w) && ((a % 4u == 0u && arm_op(w) != NONE) || thumb_op(w) != NONE) && traps_.insert(a).second) {
                found.push_back(a);
                exits_.push_back(a);
            }
        }
        return found;
    }
    // Whether the instruction at `pc` is one the machine runs itself.
    bool traps(std::uint32_t pc) const { return !traps_.empty() && traps_.count(pc) != 0; }
    // Every such instruction found: the engine stops in front of each.
    const std::vector<std::uint32_t> &exits() const { return exits_; }
    // Runs the instruction `word` at the PC (the state as `cpu` has it) at
    // emulated time `now`; false when it is none of these in that state.
    bool run(Cpu &cpu, std::uint32_t word, std::uint64_t now);
    // PMCCNTR at `now`.
    std::uint32_t value(std::uint64_t now) const;

private:
    static constexpr std::uint32_t PAGE = 0x1000u;
    enum Op { NONE, READ_CCNT, WRITE_CCNT, WRITE_PMCR, WRITE_ENSET, WRITE_ENCLR };
    static Op arm_op(std::uint32_t w);
    static Op thumb_op(std::uint32_t w);
    std::size_t page_index(std::uint64_t address) const;
    void anchor(std::uint64_t now);

    std::uint32_t flash_size_, ram_base_, ram_size_;
    std::vector<std::uint8_t> pages_; // flash pages, then RAM pages
    std::uint64_t last_page_ = ~0ull;  // a page found seen, for the next block
    std::unordered_set<std::uint32_t> traps_;
    std::vector<std::uint32_t> exits_;
    // The counter: `base` at `t0`, counting while PMCR.E and PMCNTENSET.C
    // are set, every cycle or every 64 with PMCR.D.
    std::uint32_t pmcr_ = 0, enabled_ = 0, base_ = 0;
    std::uint64_t t0_ = 0;
};

} // namespace kestrel::board
