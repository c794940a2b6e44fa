// The generic read and write of a register table.
#include "registers.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kestrel::board {

// The table is kept by pointer, not copied, so it must outlive the model. Values are filled with
// their reset values here, so the registers are valid before the first reset().
RegisterModel::RegisterModel(const Reg *table, std::size_t rows) : table_(table), rows_(rows)
{
    std::uint32_t span = 0;
    for (std::size_t i = 0; i < rows_; ++i)
        span = std::max(span, table_[i].end());
    // New words have row -1, so gaps between the rows stay marked as no register.
    words_.resize(span / 4u);
    // Rows with a value of their own first, so that the others can name them.
    for (const bool own : {true, false}) {
        for (std::size_t i = 0; i < rows_; ++i) {
            const Reg &r = table_[i];
            if ((r.target == Reg::OWN) != own)
                continue;
            for (std::uint32_t k = 0; k < r.count; ++k) {
                Word &w = words_[r.offset / 4u + k];
                w.row = static_cast<std::int16_t>(i);
                // A row with a target takes over the slot of the matching target word, which must
                // already be assigned; hence the two passes.
                w.slot = own ? static_cast<std::uint16_t>(values_.size()) : words_[r.target / 4u + k].slot;
                if (own)
                    values_.push_back(r.reset);
            }
        }
    }
}

void RegisterModel::no_register(std::uint32_t offset) const
{
    throw std::logic_error(std::string(name()) + ": no register at offset " + std::to_string(offset));
}

void RegisterModel::reset()
{
    // Rows with a target are skipped: they share a slot, and their own reset field, 0 by default,
    // would overwrite the owner's reset value.
    for (const Word &w : words_)
        if (w.row >= 0 && table_[w.row].target == Reg::OWN)
            values_[w.slot] = table_[w.row].reset;
}

bool RegisterModel::read(std::uint32_t offset, unsigned, std::uint32_t &value)
{
    const Word *w = word(offset);
    if (w == nullptr)
        return false;
    const Reg &r = table_[w->row];
    value = r.access == Access::Hook ? read_hook(r, (offset - r.offset) / 4u) : values_[w->slot];
    return true;
}

bool RegisterModel::write(std::uint32_t offset, unsigned, std::uint32_t value)
{
    const Word *w = word(offset);
    if (w == nullptr)
        return false;
    const Reg &r = table_[w->row];
    // An ignored write still returns true, because the address is a register of the model.
    if (!takes_writes(r))
        return true;
    std::uint32_t &v = values_[w->slot];
    const std::uint32_t bits = value & r.writable;
    switch (r.access) {
    case Access::ReadWrite: v = (v & ~r.writable) | bits; break;
    case Access::ReadOnly: break;
    case Access::WriteOneToClear:
    case Access::Clear: v &= ~bits; break;
    case Access::Set: v |= bits; break;
    // The hook gets the unmasked value and must apply r.writable itself.
    case Access::Hook: write_hook(r, (offset - r.offset) / 4u, value); break;
    }
    return true;
}

} // namespace kestrel::board
