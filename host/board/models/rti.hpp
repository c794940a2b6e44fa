// RTI (real-time interrupt module, 0xFFFFFC00) of the virtual board: two
// counter blocks, each an up-counter that counts RTICLK up to its prescale
// compare RTICPUCn and then steps the free-running counter RTIFRCn (RTICPUCn
// = 0 divides by 2^32 + 1); four compares, each following counter 0 or 1
// (RTICOMPCTRL), that set their flag when the counter steps onto their value
// and then add their update-compare value to it; the overflow flags of both
// free-running counters; interrupt enable set/clear and the flags (write 1 to
// clear), which drive the requests of compares 0..3 (requests 2..5) and of
// the overflows (6, 7). Reading RTIFRCn latches the up-counter for RTIUCn.
//
// Time as events: the counters are computed from the emulated clock when
// read, and the next enabled match or overflow is the model's next event,
// at which the run loop ticks it; nothing is counted per instruction.
//
// RTICLK is VCLK (75 MHz, one tick every two cycles at HCLK), as the
// bootloader's start-up sets it (RCLKSRC: VCLK, divider 1; assumed to be the
// RTI's clock, as the device family's documentation gives it); the board's
// clock tree is fixed. Register offsets and bits are the family's usual
// layout (assumed; see the board's documentation).
//
// Not modelled, each stopping the board by name: the digital watchdog
// (RTIDWDCTRL .. RTIWWDSIZECTRL), the compares' automatic flag clear
// (RTIINTCLRENABLE, RTICOMPnCLR), the network time base (RTITBCTRL.TBEXT)
// and DMA requests (RTISETINTENA bits 8..11). Capture events: no source on
// the board raises one, so RTICAFRCn and RTICAUCn read 0. The time-base
// interrupt never sets. Suspend (RTIGCTRL.COS) is stored: the counters run
// on while a debugger holds the board, as emulated time does not pass then.
#pragma once

#include "interrupts.hpp"
#include "registers.hpp"

#include <cstdint>

namespace kestrel::board {

class Rti : public RegisterModel {
public:
    static constexpr std::uint32_t BASE = 0xFFFFFC00u;
    // Emulated cycles (HCLK) per RTICLK tick.
    static constexpr std::uint64_t CYCLES_PER_TICK = HCLK_HZ / VCLK_HZ;

    Rti(BoardServices &services, RequestLines &lines);

    const char *name() const override { return "RTI"; }
    std::uint32_t base() const override { return BASE; }
    std::uint32_t size() const override { return 0xC0u; }
    void reset() override;
    void tick(std::uint64_t now) override;
    std::uint64_t next_event() const override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

    // The free-running counter n (0, 1) and the flags, as at the last tick.
    std::uint32_t frc(unsigned n) const;
    std::uint32_t flags() const;

private:
    // A counter block: where it stood at `t0` (steps of the free-running
    // counter, unwrapped, and the up-counter), and what it has been ticked to.
    struct Counter {
        bool on = false;
        std::uint64_t t0 = 0;
        std::uint64_t steps0 = 0;
        std::uint64_t uc0 = 0;
        std::uint64_t done = 0; // steps whose matches and overflows are flagged
        std::uint32_t uc_latch = 0;
    };

    std::uint32_t read_hook(const Reg &r, unsigned index) override;
    void write_hook(const Reg &r, unsigned index, std::uint32_t value) override;
    // The up-counter's period in RTICLK ticks.
    std::uint64_t period(unsigned n) const;
    // Free-running steps and up-counter value of counter n at `now`.
    void position(unsigned n, std::uint64_t now, std::uint64_t &steps, std::uint64_t &uc) const;
    // Counter n restarts its reckoning at `now` from its position then.
    void anchor(unsigned n, std::uint64_t now);
    // The emulated time of counter n's free-running step number `step`.
    std::uint64_t time_of(unsigned n, std::uint64_t step) const;
    // The first step after `done` onto `value`.
    static std::uint64_t next_step(std::uint64_t done, std::uint32_t value);
    unsigned counter_of(unsigned compare) const;
    // Flags every match and overflow up to `now`.
    void advance(std::uint64_t now);
    void update_requests();

    BoardServices &services_;
    RequestLines &lines_;
    Counter c_[2];
    std::uint64_t ticked_ = 0;
};

} // namespace kestrel::board
