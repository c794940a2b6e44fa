// Vectored interrupt manager: control registers (0xFFFFFE00) and the vector
// RAM (0xFFF82000: the phantom vector, then one vector per channel). The
// sources drive request lines into it (RequestLines); each channel takes the
// request its CHANCTRL byte maps to it (request n on channel n out of
// reset). A pending channel reaches the core when it is enabled (channels 0
// and 1 always: they cannot be masked) and its FIRQPR bit routes it to FIQ
// (channels 0 and 1 always) or IRQ; the lowest pending, enabled channel
// wins. IRQINDEX/FIQINDEX read the winner + 1 (0: none), IRQVECREG and
// FIQVECREG its vector (the phantom vector when none). INTREQ shows every
// pending channel, enabled or not; a request stays until its source lowers
// it, so a write to INTREQ changes nothing.
//
// Simplifications: the wake-up mask is stored and does nothing (the board
// has no low-power modes), the capture event sources are stored and raise
// nothing, the vector RAM has no ECC and no parity. Word accesses only.
// Register offsets are taken from the device family's documentation
// (CHANCTRL from one source) and are marked there as assumed.
#pragma once

#include "interrupts.hpp"
#include "registers.hpp"

#include <cstdint>

namespace kestrel::board {

class VimRam : public RegisterModel {
public:
    static constexpr std::uint32_t BASE = 0xFFF82000u;
    static constexpr unsigned ENTRIES = 128 + 1;

    VimRam();

    const char *name() const override { return "VIM RAM"; }
    std::uint32_t base() const override { return BASE; }
    std::uint32_t size() const override { return 4u * ENTRIES; }

    std::uint32_t entry(unsigned i) const { return reg(4u * i); }
};

class Vim : public RegisterModel, public RequestLines {
public:
    static constexpr std::uint32_t BASE = 0xFFFFFE00u;
    static constexpr unsigned CHANNELS = 128;
    static constexpr unsigned NONE = ~0u;

    explicit Vim(const VimRam &ram);

    const char *name() const override { return "VIM"; }
    std::uint32_t base() const override { return BASE; }
    std::uint32_t size() const override { return 0x100u; }
    void reset() override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

    // Where the IRQ and FIQ lines go (the core).
    void connect(CoreLines &core) { core_ = &core; drive(); }
    // RequestLines
    void set_request(unsigned request, bool active) override;

    // The winning channel of IRQ and of FIQ (NONE: no line asserted).
    unsigned irq_channel() const { return irq_; }
    unsigned fiq_channel() const { return fiq_; }
    // IRQVECREG: the winner's vector, or the phantom vector.
    std::uint32_t irq_vector() const;

    std::uint32_t request_mask(unsigned i) const;
    std::uint32_t fiq_select(unsigned i) const;
    std::uint32_t chanctrl(unsigned i) const;

private:
    std::uint32_t read_hook(const Reg &r, unsigned index) override;
    void write_hook(const Reg &r, unsigned index, std::uint32_t value) override;
    // The request channel `c` takes, from CHANCTRL.
    unsigned mapped(unsigned c) const;
    // Recomputes the winners and drives the core's lines.
    void drive();

    const VimRam &ram_;
    CoreLines *core_ = nullptr;
    std::uint32_t requests_[CHANNELS / 32] = {}; // by request number
    unsigned irq_ = NONE, fiq_ = NONE;
};

} // namespace kestrel::board
