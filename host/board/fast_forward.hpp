// Fast-forward of polling loops. It watches which blocks run between two
// reads of the same status register; when that cycle decodes as a polling
// loop and the register's model says the value holds for a while, the passes
// up to the first one that could see a change (or leave the loop, or cross a
// stop the run would make) are skipped in one step at the head of the loop:
// registers, time, the model's read count, access counts and watches end up
// as executing the passes would leave them.
#pragma once

#include "machine.hpp"
#include "poll_loop.hpp"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kestrel::board {

class Debugger;
class Pacer;

class FastForward {
public:
    FastForward(Machine &machine, Pacer &pacer, Debugger &debugger);

    // A register read of the model `p` at `offset` of `page`, and any register write.
    void note_read(Machine::Page &page, std::uint32_t offset, Peripheral &p);
    void note_write() { spoiled_ = true; }
    // In front of a block that is about to run.
    void at_block(std::uint64_t address, std::uint32_t size);
    void reset();
    std::uint64_t skipped_passes() const { return skipped_passes_; }

private:
    static constexpr std::size_t MAX_BLOCKS = 4; // blocks of one pass, at most
    void skip_passes(std::uint32_t head);

    Machine &machine_;
    Pacer &pacer_;
    Debugger &debugger_;
    std::uint64_t read_block_ = ~0ull; // the block of the last register read
    std::uint32_t read_address_ = 0;
    Machine::Page *page_ = nullptr;
    Peripheral *peripheral_ = nullptr;
    unsigned reads_ = 0;                 // register reads since read_block_ was entered
    bool spoiled_ = false;               // another register access happened since
    std::vector<PollLoop::Block> trail_; // blocks since read_block_ was entered
    struct Entry {
        PollLoop loop;
        bool ok;
    };
    std::unordered_map<std::uint32_t, Entry> loops_; // by head address
    std::uint64_t skipped_passes_ = 0;
};

} // namespace kestrel::board
