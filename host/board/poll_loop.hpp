// Polling loops, recognised by what their instructions do: a cycle of a few
// translated blocks (ARM state) that reads one status register, tests it and
// branches back, with at most counters (add/subtract of a constant) and
// scratch registers besides; ways out are branches and conditional returns. Decoded once; then whole passes can be skipped
// with the same effect on the core registers as executing them, as long as
// the status value stays the same. Anything else is left to plain execution.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace kestrel::board {

// The core registers a loop can touch: r0..r15 and the NZCV flags (bits 31..28, as in CPSR).
struct CoreState {
    std::uint32_t r[16] = {};
    std::uint32_t nzcv = 0;
};

class PollLoop {
public:
    struct Block {
        std::uint32_t address;
        std::uint32_t size; // bytes
        bool operator==(const Block &o) const { return address == o.address && size == o.size; }
    };
    using Fetch = std::function<bool(std::uint32_t address, std::uint32_t &word)>;

    // Decodes the cycle `blocks` (the first is the head, each one's successor
    // on the loop is the next, the last's is the head). False when it is no
    // polling loop of the handled kind.
    bool decode(const std::vector<Block> &blocks, const Fetch &fetch);
    // The code decoded is still the code in memory.
    bool same_code(const Fetch &fetch) const;

    const std::vector<Block> &blocks() const { return blocks_; }
    // Instructions one pass counts, and those counted up to and including the
    // block that reads (the board counts a block when it is entered).
    std::uint64_t pass_instructions() const { return pass_count_; }
    std::uint64_t counted_at_read() const { return read_count_; }
    // The address the pass reads, for the registers at the head.
    std::uint32_t read_address(const CoreState &s) const;

    // How many whole passes from the head state `s` stay in the loop, when
    // every read gives `value`; at most `limit`. 0 when the first one leaves.
    std::uint64_t passes_inside(const CoreState &s, std::uint32_t value, std::uint64_t limit) const;
    // The state at the head after `passes` (>= 1) passes from `s`, each read giving `value`.
    CoreState after(const CoreState &s, std::uint32_t value, std::uint64_t passes) const;

    struct Insn {
        enum Kind { Data, Load, Branch } kind;
        unsigned cond;        // 0..14
        unsigned op;          // data processing opcode
        bool sets_flags;
        bool imm;             // operand 2 is an immediate (else register rm, unshifted)
        std::uint32_t imm_value;
        bool imm_carry_valid; // a rotated immediate sets C from its bit 31
        unsigned rd, rn, rm;
        std::int32_t offset;  // load: signed byte offset
        std::uint32_t target; // branch (a conditional return: an address no block has)
    };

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
    unsigned read_base_ = 0;
    std::int32_t read_offset_ = 0;
};

} // namespace kestrel::board
