// Vectored interrupt manager: control registers (0xFFFFFE00) and the vector
// RAM (0xFFF82000: the phantom vector, then one vector per channel).
//
// Simplifications: no interrupt source exists on the board, so no request is
// ever pending: IRQINDEX and FIQINDEX read 0 and IRQVECREG/FIQVECREG read the
// phantom vector. The vector RAM has no ECC. Word accesses only.
#pragma once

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

class Vim : public RegisterModel {
public:
    static constexpr std::uint32_t BASE = 0xFFFFFE00u;

    explicit Vim(const VimRam &ram);

    const char *name() const override { return "VIM"; }
    std::uint32_t base() const override { return BASE; }
    std::uint32_t size() const override { return 0x100u; }
    void reset() override;

    std::uint32_t request_mask(unsigned i) const;
    std::uint32_t fiq_select(unsigned i) const;
    std::uint32_t chanctrl(unsigned i) const;

private:
    std::uint32_t read_hook(const Reg &r, unsigned index) override;
    void write_hook(const Reg &r, unsigned index, std::uint32_t value) override;

    const VimRam &ram_;
};

} // namespace kestrel::board
