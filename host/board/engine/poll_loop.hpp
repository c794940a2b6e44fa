// Loops fast-forward can skip, recognised by what their instructions do: a
// cycle of a few translated blocks (ARM state) with at most counters
// (add/subtract of a constant) and scratch registers besides; ways out are
// branches and conditional returns. A polling loop reads one status register,
// tests it and branches back; a counting loop reads no register (at most one
// word of memory that nothing in it changes) and ends by a counter. Decoded once; then whole passes
// can be skipped with the same effect on the core registers as executing
// them, as long as the value read stays the same. Anything else is left to
// plain execution.
#pragma once

#include "loop_insn.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace kestrel::board {

class PollLoop {
public:
    struct Block {
        std::uint32_t address;
        std::uint32_t size; // bytes
        bool operator==(const Block &o) const { return address == o.address && size == o.size; }
    };
    using Fetch = std::function<bool(std::uint32_t address, std::uint32_t &word)>;
    using Insn = LoopInsn;
    // A polling loop reads exactly one word each pass; a counting loop at most one.
    enum class Kind { Polling, Counting };

    // Decodes the cycle `blocks` (the first is the head, each one's successor
    // on the loop is the next, the last's is the head). False when it is no
    // loop of the handled kind.
    bool decode(const std::vector<Block> &blocks, const Fetch &fetch, Kind kind = Kind::Polling);
    // The code decoded is still the code in memory.
    bool same_code(const Fetch &fetch) const;

    const std::vector<Block> &blocks() const { return blocks_; }
    // Instructions one pass counts, and those counted up to and including the
    // block that reads (the board counts a block when it is entered).
    std::uint64_t pass_instructions() const { return pass_count_; }
    std::uint64_t counted_at_read() const { return read_count_; }
    // Whether a pass reads a word, and its address for the registers at the head.
    bool reads() const { return reads_; }
    // The registers r0..r14 a pass reads or writes, as a mask (bit n: rn):
    // the others stay as they are.
    std::uint32_t registers() const { return registers_; }
    std::uint32_t read_address(const CoreState &s) const;

    // How many whole passes from the head state `s` stay in the loop, when
    // every read gives `value`; at most `limit`. 0 when the first one leaves.
    // `one`, if given, receives the state at the head after the first pass.
    std::uint64_t passes_inside(const CoreState &s, std::uint32_t value, std::uint64_t limit,
                                CoreState *one = nullptr) const;
    // Whether a pass counts (adds a constant to a register): then the state
    // the passes leave depends on how many there were.
    bool counts() const { return !counters_.empty(); }
    // The state at the head after `passes` (>= 1) passes from `s`, each read giving `value`.
    CoreState after(const CoreState &s, std::uint32_t value, std::uint64_t passes) const;

private:
    // Runs one pass; false when it leaves the loop. `probe` receives the value
    // compared at each counted exit, in the order of `exits_`.
    bool run_pass(CoreState &s, std::uint32_t value, std::uint32_t *probe) const;
    static constexpr std::size_t MAX_EXITS = 8; // counted exits of one loop, at most

    struct Counter {
        unsigned reg;
        std::uint32_t delta; // added each pass (mod 2^32)
    };
    // An exit decided by a counter compared for equality with a constant:
    // the pass leaves when the compared value equals `equal`.
    struct CountedExit {
        std::size_t insn;    // index of the comparing instruction
        unsigned counter;    // index into counters_
        std::uint32_t equal;
    };

    std::vector<Block> blocks_;
    std::vector<std::vector<Insn>> code_;
    std::vector<std::vector<std::uint32_t>> words_;
    std::vector<Counter> counters_;
    std::vector<CountedExit> exits_;
    std::uint64_t pass_count_ = 0;
    std::uint64_t read_count_ = 0;
    bool reads_ = false;
    std::uint32_t registers_ = 0;
    unsigned read_base_ = 0;
    std::int32_t read_offset_ = 0;
};

} // namespace kestrel::board
