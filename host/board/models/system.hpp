// System module of the virtual board, frames 1 (0xFFFFFF00) and 2
// (0xFFFFE100): reset source, clock sources with the PLL lock, memory
// hardware initialisation, and the clock registers as plain registers.
//
// Simplifications: the clock tree is not computed: the board runs at HCLK
// 150 MHz and VCLK 75 MHz whatever the firmware programs; clock sources are
// valid as soon as they are enabled (the PLLs only when they lock); the
// external clock inputs are never valid. Memory initialisation zeroes the CPU
// RAM at once (other memories are only flagged done). SYSECR does not reset
// the board. Every module resets on every reset cause. Word accesses only.
#pragma once

#include "registers.hpp"

#include <cstdint>
#include <functional>

namespace kestrel::board {

class SystemFrame1 : public RegisterModel {
public:
    static constexpr std::uint32_t BASE = 0xFFFFFF00u;

    // `ram_init` clears the CPU RAM; called when the firmware starts its
    // hardware initialisation.
    SystemFrame1(std::uint32_t reset_flags, bool pll_locks, std::function<void()> ram_init);

    const char *name() const override { return "system frame 1"; }
    std::uint32_t base() const override { return BASE; }
    std::uint32_t size() const override { return 0xFCu; }
    void reset() override;

    // SYSESR flags the next reset() installs (the cause of that reset).
    void set_reset_flags(std::uint32_t flags) { reset_flags_ = flags; }
    void set_pll_locks(bool locks) { pll_locks_ = locks; }
    std::uint32_t clock_sources_valid() const;
    unsigned ram_inits() const { return ram_inits_; }

private:
    std::uint32_t read_hook(const Reg &r, unsigned index) override;
    void write_hook(const Reg &r, unsigned index, std::uint32_t value) override;
    void start_memory_init();
    void note_pll_state();

    std::uint32_t reset_flags_;
    bool pll_locks_;
    std::function<void()> ram_init_;
    unsigned ram_inits_ = 0;
};

class SystemFrame2 : public RegisterModel {
public:
    static constexpr std::uint32_t BASE = 0xFFFFE100u;

    SystemFrame2();

    const char *name() const override { return "system frame 2"; }
    std::uint32_t base() const override { return BASE; }
    std::uint32_t size() const override { return 0x74u; }
};

} // namespace kestrel::board
