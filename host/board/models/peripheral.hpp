// The interface between the virtual board and its peripheral models: every
// model claims an address range, answers register reads and writes on offsets
// into it, and can be reset. The board dispatches MMIO to the models.
#pragma once

#include <cstdint>
#include <string>

namespace kestrel::board {

// What a model may ask of the board it sits on.
class BoardServices {
public:
    virtual ~BoardServices() = default;
    // Emulated time: instructions executed since reset, taken as cycles at HCLK.
    virtual std::uint64_t now() const = 0;
    // The flash array (4 MiB at address 0). Writes go straight to the backing file.
    virtual std::uint8_t *flash() = 0;
    virtual std::uint32_t flash_size() const = 0;
    // While false, any instruction fetch or data read from flash is a violation.
    virtual void set_flash_accessible(bool accessible) = 0;
    // A rule of the device was broken. In strict mode this stops the board.
    virtual void violation(const std::string &what) = 0;
    // Stop the board at once, as a power cut would (flash keeps what was done).
    virtual void power_cut(const std::string &why) = 0;
    // The flash array changed in [offset, offset + length) behind the CPU's
    // back: code translated from there is dropped.
    virtual void flash_written(std::uint32_t /*offset*/, std::uint32_t /*length*/) {}
    // The model scheduled an event at `time` outside a register write (whose
    // are looked at anyway), e.g. a character taken from the host when time
    // passed: the current slice ends there at the latest.
    virtual void event_scheduled(std::uint64_t /*time*/) {}
};

constexpr std::uint64_t HCLK_HZ = 150000000u;
constexpr std::uint64_t VCLK_HZ = 75000000u;

class Peripheral {
public:
    virtual ~Peripheral() = default;
    virtual const char *name() const = 0;
    virtual std::uint32_t base() const = 0;  // first claimed address
    virtual std::uint32_t size() const = 0;  // claimed bytes from base()
    // Every register is a word: the memory map passes only accesses of this
    // size and reports any other as unclaimed, so the models need not check.
    static constexpr unsigned ACCESS_BYTES = 4;
    // `offset` is relative to base(); `size` is ACCESS_BYTES. Return false when
    // the offset is no register of the model (the board reports the access).
    virtual bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) = 0;
    virtual bool write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
    // Restore the documented reset values.
    virtual void reset() = 0;
    // Let emulated time pass; called by the board before every access to the
    // model and between run slices.
    virtual void tick(std::uint64_t /*now*/) {}
    // Time as events: the earliest emulated time after the last tick at which
    // the model changes an interrupt request by itself (a compare match, a
    // character done on the line), UINT64_MAX when none is due. The run loop
    // ends a slice there and ticks the model, so the request rises on time.
    virtual std::uint64_t next_event() const { return UINT64_MAX; }
    // For skipping passes of a polling loop: true when every word read of the
    // register at `offset` from `now` on gives `value`, and does nothing but
    // be counted, until emulated time `until` (exclusive; UINT64_MAX: until
    // the host or the CPU changes something). False: not known.
    virtual bool steady_read(std::uint32_t /*offset*/, std::uint64_t /*now*/, std::uint32_t & /*value*/,
                             std::uint64_t & /*until*/)
    {
        return false;
    }
    // `count` reads that steady_read described were skipped: count them.
    virtual void skipped_reads(std::uint32_t /*offset*/, std::uint64_t /*count*/) {}

    // Polls: reads of a register by which the firmware waits for the host
    // (SCI1's flag register). Idle: nothing to receive and nothing being sent,
    // so the pacer may stretch the wait; Busy: a character is on the line.
    enum class Poll { None, Busy, Idle };
    virtual Poll poll_kind(std::uint32_t /*offset*/) const { return Poll::None; }
    // Polls so far (what run_until_polls counts).
    virtual std::uint64_t polls() const { return 0; }
};

} // namespace kestrel::board
