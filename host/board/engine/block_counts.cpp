// The block counters: halfword slots over the code regions, read out at the end.
#include "block_counts.hpp"

#include "memory_map.hpp"

#include <new>

namespace kestrel::board {

BlockCounts::BlockCounts()
{
    struct Region {
        std::uint32_t base, size;
    };
    for (const Region r : {Region{MemoryMap::FLASH_BASE, MemoryMap::FLASH_SIZE},
                           Region{MemoryMap::RAM_BASE, MemoryMap::RAM_SIZE}}) {
        // calloc maps the zeroed pages lazily: a region costs memory only where code ran.
        Slot *slots = static_cast<Slot *>(std::calloc(r.size / 2 + 1, sizeof(Slot)));
        if (slots == nullptr)
            throw std::bad_alloc();
        areas_.push_back(Area{r.base, r.size, std::unique_ptr<Slot, Free>(slots)});
    }
}

void BlockCounts::resize(Slot &s, std::uint32_t address, std::uint32_t size)
{
    if (s.count != 0)
        others_[{address, s.size}] += s.count;
    s.count = 0;
    s.size = size;
}

std::vector<BlockCounts::Block> BlockCounts::blocks() const
{
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> all = others_;
    for (const Area &a : areas_) {
        const Slot *slots = a.slots.get();
        for (std::uint64_t i = 0; i <= a.size / 2; ++i)
            if (slots[i].count != 0)
                all[{static_cast<std::uint32_t>(a.base + 2 * i), slots[i].size}] += slots[i].count;
    }
    std::vector<Block> out;
    out.reserve(all.size());
    for (const auto &[key, count] : all)
        out.push_back(Block{key.first, key.second, count});
    return out;
}

} // namespace kestrel::board
