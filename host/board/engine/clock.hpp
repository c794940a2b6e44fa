// The machine's emulated time, counted in instructions, and the bookkeeping
// of the current slice: where it ends, the run loop's next wake and the
// block that ran last. The run loop moves it; the parts read it and ask for
// a slice to end earlier.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kestrel::board {

class Clock {
public:
    std::uint64_t now() const { return now_; }
    // `instructions` passed in one step (a block, fast-forward).
    void advance(std::uint64_t instructions) { now_ += instructions; }
    // Time passes to `time`, if it is not there yet (an idle wait).
    void pass_to(std::uint64_t time) { now_ = std::max(now_, time); }
    // Time starts again at 0 (a reset).
    void restart() { now_ = 0; }

    std::uint64_t slice_end() const { return slice_end_; }
    // A new slice ends at `time`; no block has run in it yet.
    void start_slice(std::uint64_t time)
    {
        slice_end_ = time;
        last_block_size_ = 0;
    }
    // The current slice ends in front of the first block at or after `time`.
    void end_slice_by(std::uint64_t time) { slice_end_ = std::min(slice_end_, std::max(time, now_ + 1)); }

    // The run loop comes between slices at instruction count `at` at the
    // latest (where an interrupt poll may act); one wake at a time.
    void set_wake(std::uint64_t at) { wake_at_ = at; }
    std::uint64_t wake_at() const { return wake_at_; }

    // The block that ran last in this slice (size 0: none yet).
    std::uint64_t last_block() const { return last_block_; }
    std::uint32_t last_block_size() const { return last_block_size_; }
    void set_last_block(std::uint64_t address, std::uint32_t size)
    {
        last_block_ = address;
        last_block_size_ = size;
    }
    void set_last_block_size(std::uint32_t size) { last_block_size_ = size; }

private:
    std::uint64_t now_ = 0;
    std::uint64_t slice_end_ = 0;
    std::uint64_t wake_at_ = 0;
    std::uint64_t last_block_ = 0;
    std::uint32_t last_block_size_ = 0;
};

} // namespace kestrel::board
