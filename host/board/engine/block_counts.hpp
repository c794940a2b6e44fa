// How often each translated block of code ran, by its start address and
// size: what a coverage report is made from. The machine counts into it only
// while one is given (Machine::count_blocks); without one nothing is counted.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace kestrel::board {

class BlockCounts {
public:
    // A block and how often it ran.
    struct Block {
        std::uint32_t address;
        std::uint32_t size;
        std::uint64_t count;
    };

    // Counts blocks that start in flash or RAM (the return page of a call
    // is not counted). Throws std::bad_alloc when the counters cannot be had.
    BlockCounts();

    // `passes` runs of the block [address, address + size).
    void enter(std::uint64_t address, std::uint32_t size, std::uint64_t passes)
    {
        for (Area &a : areas_) {
            if (address - a.base < a.size) {
                Slot &s = a.slots.get()[(address - a.base) >> 1];
                if (s.size != size)
                    resize(s, static_cast<std::uint32_t>(address), size);
                s.count += passes;
                return;
            }
        }
    }

    // Every block that ran, by address, then size.
    std::vector<Block> blocks() const;

private:
    // One per halfword (code is at least halfword aligned): the count of the
    // block that starts there with `size`. A block translated anew with
    // another size (ending at a breakpoint, say) takes the slot; what the
    // old size counted goes to `others_`.
    struct Slot {
        std::uint64_t count;
        std::uint32_t size;
    };
    struct Free {
        void operator()(Slot *p) const { std::free(p); }
    };
    struct Area {
        std::uint64_t base;
        std::uint64_t size;
        std::unique_ptr<Slot, Free> slots; // zeroed pages, taken by the OS as they are touched
    };
    void resize(Slot &s, std::uint32_t address, std::uint32_t size);

    std::vector<Area> areas_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> others_;
};

} // namespace kestrel::board
