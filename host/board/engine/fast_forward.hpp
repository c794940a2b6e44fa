// Fast-forward of loops. Polling loops: it watches which blocks run between
// two reads of the same status register; when that cycle decodes as a
// polling loop and the register's model says the value holds for a while,
// the passes up to the first one that could see a change (or leave the loop,
// or cross a stop the run would make) are skipped in one step at the head of
// the loop. Counting loops (a delay: count down, compare, branch back; no
// register access, at most a load of memory nothing changes): a block entered
// again within a few blocks, with no register access between, is a cycle;
// when it decodes as one, the passes up to its way out are skipped the same
// way, as the pacer allows a delay to pass. Registers, time, the model's read count, access counts, watches and
// block counts end up as executing the passes would leave them.
#pragma once

#include "machine.hpp"
#include "pacer.hpp"
#include "poll_loop.hpp"

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kestrel::board {

class Debugger;

class FastForward {
public:
    FastForward(Machine &machine, Pacer &pacer, Debugger &debugger);

    // A register read of the model `p` at `offset` of `page`, and any register write.
    void note_read(MemoryMap::Page &page, std::uint32_t offset, Peripheral &p);
    void note_write()
    {
        spoiled_ = true;
        ++accesses_;
    }
    // In front of a block that is about to run.
    void at_block(std::uint64_t address, std::uint32_t size);
    // A slice starts: blocks seen before it are no part of a cycle.
    void new_slice();
    void reset();
    std::uint64_t skipped_passes() const { return skipped_passes_; }

private:
    static constexpr std::size_t MAX_BLOCKS = 4; // blocks of one pass, at most
    struct Entry {
        PollLoop loop;
        bool ok;
    };
    using Loops = std::unordered_map<std::uint32_t, Entry>; // by head address
    // The loop at `head` made of `blocks`, decoded (again) when new or changed; null when it is none.
    const PollLoop *loop_at(Loops &loops, std::uint32_t head, const std::vector<PollLoop::Block> &blocks,
                            PollLoop::Kind kind);
    // The run stops inside the loop (an awaited address, a breakpoint);
    // `leaves_range` tells whether a pass runs outside the current range step.
    bool stops_inside(const PollLoop &loop, bool &leaves_range) const;
    // The core registers `loop` uses, at its head; false in Thumb state.
    bool head_state(const PollLoop &loop, std::uint32_t head, CoreState &s, std::uint32_t &psr) const;
    // Passes that may be skipped from `s`, each reading `value`, with the
    // value holding until `until`; 0 when the pacer asked for a wait first.
    // `inside`: the passes from there that stay in the loop (PollLoop::passes_inside).
    std::uint64_t passes_to_skip(const PollLoop &loop, std::uint64_t inside, std::uint64_t until, Pacer::Wait wait,
                                 std::uint64_t line_polls_left);
    // Leaves the core as `passes` passes from `s` would; false when the debugger would see passes it must not.
    // `one`: the state one pass leaves, as passes_to_skip found it.
    bool skip(const PollLoop &loop, const CoreState &s, const CoreState &one, std::uint32_t psr, std::uint32_t value,
              std::uint64_t passes, bool leaves_range);
    // The polling loop entered last from outside, if it is still the code decoded.
    const PollLoop *known_loop();
    // Words of code as the CPU would fetch them now.
    PollLoop::Fetch code_fetch() const
    {
        return [this](std::uint32_t a, std::uint32_t &w) { return machine_.memory().fetch(a, w); };
    }
    // Skips passes of the polling loop at `head`, which reads `address` of `p` on `page`.
    // `from_trail`: the blocks since the last read of `address` are one pass.
    void skip_polls(std::uint32_t head, std::uint32_t address, MemoryMap::Page &page, Peripheral &p, bool from_trail);
    void skip_count(std::uint32_t head, std::size_t cycle);

    Machine &machine_;
    Pacer &pacer_;
    Debugger &debugger_;
    std::uint64_t read_block_ = ~0ull; // the block of the last register read
    std::uint32_t read_address_ = 0;
    MemoryMap::Page *page_ = nullptr;
    Peripheral *peripheral_ = nullptr;
    unsigned reads_ = 0;                 // register reads since read_block_ was entered
    bool spoiled_ = false;               // another register access happened since
    std::vector<PollLoop::Block> trail_; // blocks since read_block_ was entered
    Loops polls_;
    // The polling loop skipped last: entered again from outside (a character
    // sent, the next one waited for), it is skipped at once, before its first
    // read, from what the register's model says.
    struct Known {
        std::uint32_t head = ~0u;
        std::uint32_t address = 0;
        MemoryMap::Page *page = nullptr;
        Peripheral *peripheral = nullptr;
        Entry *entry = nullptr;
        std::uint64_t code_epoch = 0; // the machine's code epoch when the code was last compared
        // The last skip's head state and value, and what its first pass
        // found: a loop entered again in the same state (each character sent
        // or received) needs no new look.
        bool seen = false;
        CoreState in, one;
        std::uint32_t value = 0;
        std::uint64_t inside = 0;
    };
    // The passes from `s` that stay in `loop`, each reading `value`, and the state after the first (`one`).
    std::uint64_t passes_inside(const PollLoop &loop, bool known, const CoreState &s, std::uint32_t value,
                                CoreState &one);
    Known known_;

    // The last blocks entered (a ring), with the register accesses counted when each was.
    struct Seen {
        std::uint32_t address = ~0u;
        std::uint32_t size = 0;
        std::uint64_t accesses = 0;
    };
    std::array<Seen, MAX_BLOCKS> seen_{};
    std::size_t seen_next_ = 0;
    std::uint64_t accesses_ = 0; // register accesses so far
    // Heads of cycles that are no counting loop, by a hash of the address:
    // looked up on every pass of such a loop, so kept cheap.
    struct Refused {
        std::uint32_t head = ~0u, last = ~0u, cycle = 0;
    };
    static constexpr std::size_t REFUSED = 256;
    std::array<Refused, REFUSED> refused_{};
    std::vector<PollLoop::Block> cycle_;
    Loops counts_;
    std::uint64_t skipped_passes_ = 0;
};

} // namespace kestrel::board
