// I/O multiplexing module: the kicker lock and the PINMMR registers.
//
// PINMMR writes take effect only while both kicker registers hold their
// unlock keys; a locked write is ignored and counted. Simplifications: the
// pin functions are stored, not connected to the pins (SCI1 works whatever
// PINMMR holds); the error and fault registers never report. Word accesses only.
#pragma once

#include "peripheral.hpp"

#include <array>
#include <cstdint>

namespace kestrel::board {

class Iomm : public Peripheral {
public:
    static constexpr std::uint32_t BASE = 0xFFFF1C00u;
    static constexpr unsigned PINMMR_COUNT = 48;

    Iomm() { reset(); }

    const char *name() const override { return "IOMM"; }
    std::uint32_t base() const override { return BASE; }
    std::uint32_t size() const override { return 0x110u + 4u * PINMMR_COUNT; }
    bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;

    bool unlocked() const;
    std::uint32_t pinmmr(unsigned i) const { return s_.pinmmr[i]; }
    unsigned locked_writes() const { return locked_writes_; }

private:
    struct State {
        std::uint32_t endian, kick0, kick1, err_raw, err_enable, fault_address, fault_status;
        std::array<std::uint32_t, PINMMR_COUNT> pinmmr;
    };
    State s_{};
    unsigned locked_writes_ = 0;
};

} // namespace kestrel::board
