// I/O multiplexing module: the kicker lock and the PINMMR registers.
//
// PINMMR writes take effect only while both kicker registers hold their
// unlock keys; a locked write is ignored and counted. Simplifications: the
// pin functions are stored, not connected to the pins (SCI1 works whatever
// PINMMR holds); the error and fault registers never report. Word accesses only.
#pragma once

#include "registers.hpp"

#include <cstdint>

namespace kestrel::board {

class Iomm : public RegisterModel {
public:
    static constexpr std::uint32_t BASE = 0xFFFF1C00u;
    static constexpr unsigned PINMMR_COUNT = 48;

    Iomm();

    const char *name() const override { return "IOMM"; }
    std::uint32_t base() const override { return BASE; }
    std::uint32_t size() const override { return 0x110u + 4u * PINMMR_COUNT; }

    bool unlocked() const;
    std::uint32_t pinmmr(unsigned i) const;
    unsigned locked_writes() const { return locked_writes_; }

private:
    std::uint32_t read_hook(const Reg &r, unsigned index) override;
    void write_hook(const Reg &r, unsigned index, std::uint32_t value) override;

    unsigned locked_writes_ = 0;
};

} // namespace kestrel::board
