// Vectored interrupt manager: control registers (0xFFFFFE00) and the vector
// RAM (0xFFF82000: the phantom vector, then one vector per channel).
//
// Simplifications: no interrupt source exists on the board, so no request is
// ever pending: IRQINDEX and FIQINDEX read 0 and IRQVECREG/FIQVECREG read the
// phantom vector. The vector RAM has no ECC. Word accesses only.
#pragma once

#include "peripheral.hpp"
#include "reg_util.hpp"

#include <array>
#include <cstdint>

namespace kestrel::board {

class VimRam : public Peripheral {
public:
    static constexpr std::uint32_t BASE = 0xFFF82000u;
    static constexpr unsigned ENTRIES = 128 + 1;

    VimRam() { reset(); }

    const char *name() const override { return "VIM RAM"; }
    std::uint32_t base() const override { return BASE; }
    std::uint32_t size() const override { return 4u * ENTRIES; }
    bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override { v_.fill(0); }

    std::uint32_t entry(unsigned i) const { return v_[i]; }

private:
    std::array<std::uint32_t, ENTRIES> v_{};
};

class Vim : public Peripheral {
public:
    static constexpr std::uint32_t BASE = 0xFFFFFE00u;

    explicit Vim(const VimRam &ram) : ram_(ram) { reset(); }

    const char *name() const override { return "VIM"; }
    std::uint32_t base() const override { return BASE; }
    std::uint32_t size() const override { return 0x100u; }
    bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;

    std::uint32_t request_mask(unsigned i) const { return s_.reqmask[i].value; }
    std::uint32_t fiq_select(unsigned i) const { return s_.firqpr[i]; }
    std::uint32_t chanctrl(unsigned i) const { return s_.chanctrl[i]; }

private:
    struct State {
        std::array<std::uint32_t, 4> firqpr;
        std::array<SetClear, 4> reqmask, wakemask;
        std::uint32_t capevt;
        std::array<std::uint32_t, 32> chanctrl;
    };
    SetClearAccess mask_at(std::uint32_t offset);

    const VimRam &ram_;
    State s_{};
};

} // namespace kestrel::board
