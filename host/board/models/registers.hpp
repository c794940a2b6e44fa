// Register tables for the peripheral models: a model lists its registers once
// (name, offset, reset value, access, writable bits) and one generic path
// reads and writes them; a register with behaviour of its own is a hook that
// the model answers. Word registers only: the memory map passes nothing else.
#pragma once

#include "peripheral.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrel::board {

enum class Access : std::uint8_t {
    ReadWrite,       // a write stores its writable bits
    ReadOnly,        // writes are ignored
    WriteOneToClear, // a 1 written clears that bit
    Set,             // set/clear pair: a 1 written sets that bit
    Clear,           // set/clear pair: a 1 written clears that bit
    Hook,            // the model's read_hook and write_hook
};

// One register, or `count` of the same kind in consecutive words.
struct Reg {
    static constexpr std::uint32_t OWN = 0xFFFFFFFFu;

    const char *name;
    std::uint32_t offset;
    Access access;
    std::uint32_t reset = 0;
    std::uint32_t writable = 0xFFFFFFFFu;
    std::uint32_t count = 1;
    // The register whose value this address reads and changes (the other half
    // of a set/clear pair, or an alias); OWN: a value of its own.
    std::uint32_t target = OWN;

    constexpr Reg resets_to(std::uint32_t v) const { Reg r = *this; r.reset = v; return r; }
    constexpr Reg bits(std::uint32_t m) const { Reg r = *this; r.writable = m; return r; }
    constexpr Reg times(std::uint32_t n) const { Reg r = *this; r.count = n; return r; }
    constexpr Reg of(std::uint32_t register_offset) const { Reg r = *this; r.target = register_offset; return r; }
    constexpr std::uint32_t end() const { return offset + 4u * count; }
    constexpr bool holds(std::uint32_t o) const { return o >= offset && o < end(); }
};

constexpr Reg rw(const char *name, std::uint32_t offset) { return {name, offset, Access::ReadWrite}; }
constexpr Reg ro(const char *name, std::uint32_t offset) { return {name, offset, Access::ReadOnly}; }
constexpr Reg w1c(const char *name, std::uint32_t offset) { return {name, offset, Access::WriteOneToClear}; }
constexpr Reg set(const char *name, std::uint32_t offset) { return {name, offset, Access::Set}; }
constexpr Reg clear(const char *name, std::uint32_t offset) { return {name, offset, Access::Clear}; }
constexpr Reg hook(const char *name, std::uint32_t offset) { return {name, offset, Access::Hook}; }

// What a table must be: word-aligned rows that do not overlap, reset values
// within the writable bits, and every target a register with a value of its
// own that covers as many words.
constexpr bool well_formed(const Reg *table, std::size_t rows)
{
    for (std::size_t i = 0; i < rows; ++i) {
        const Reg &r = table[i];
        if (r.offset % 4u != 0u || r.count == 0u || (r.reset & ~r.writable) != 0u)
            return false;
        for (std::size_t j = 0; j < i; ++j)
            if (r.offset < table[j].end() && table[j].offset < r.end())
                return false;
        if (r.target == Reg::OWN)
            continue;
        bool found = false;
        for (std::size_t j = 0; j < rows; ++j)
            found = found || (table[j].target == Reg::OWN && table[j].holds(r.target) &&
                              table[j].holds(r.target + 4u * (r.count - 1u)));
        if (!found)
            return false;
    }
    return true;
}
template <std::size_t N> constexpr bool well_formed(const Reg (&table)[N]) { return well_formed(table, N); }

// A peripheral whose registers come from a table.
class RegisterModel : public Peripheral {
public:
    bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    // Every register back to its reset value.
    void reset() override;

protected:
    template <std::size_t N> explicit RegisterModel(const Reg (&table)[N]) : RegisterModel(table, N) {}
    RegisterModel(const Reg *table, std::size_t rows);

    // A hook register's answer to a read; by default its stored value.
    virtual std::uint32_t read_hook(const Reg &r, unsigned index) { return value_at(r, index); }
    // What a write to a hook register does; by default it stores the writable bits.
    virtual void write_hook(const Reg &r, unsigned index, std::uint32_t value)
    {
        value_at(r, index) = value & r.writable;
    }
    // False while writes to `r` are ignored (a module held in reset).
    virtual bool takes_writes(const Reg & /*r*/) const { return true; }

    // The stored value of the register (or the target of the address) at `offset`.
    std::uint32_t &reg(std::uint32_t offset)
    {
        const Word *w = word(offset);
        if (w == nullptr)
            no_register(offset);
        return values_[w->slot];
    }
    std::uint32_t reg(std::uint32_t offset) const
    {
        const Word *w = word(offset);
        if (w == nullptr)
            no_register(offset);
        return values_[w->slot];
    }

private:
    struct Word {
        std::int16_t row = -1;  // -1: no register
        std::uint16_t slot = 0; // index into values_
    };
    std::uint32_t &value_at(const Reg &r, unsigned index) { return reg(r.offset + 4u * index); }
    const Word *word(std::uint32_t offset) const
    {
        if (offset % 4u != 0u || offset / 4u >= words_.size() || words_[offset / 4u].row < 0)
            return nullptr;
        return &words_[offset / 4u];
    }
    [[noreturn]] void no_register(std::uint32_t offset) const;

    const Reg *table_;
    std::size_t rows_;
    std::vector<Word> words_;
    std::vector<std::uint32_t> values_;
};

} // namespace kestrel::board
