// Flash module controller of the virtual board (registers at 0xFFF87000).
// Placeholder: a plain register file for the read-path set-up that the
// start-up writes. The full command model (flash state machine, erase and
// program rules, fault injection, operation log) replaces this file.
#pragma once

#include "peripheral.hpp"

#include <cstdint>

namespace kestrel::board {

class FlashController : public Peripheral {
public:
    explicit FlashController(BoardServices &services);

    const char *name() const override { return "flash wrapper"; }
    std::uint32_t base() const override { return 0xFFF87000u; }
    std::uint32_t size() const override { return 0x1000u; }
    bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;

private:
    struct State {
        std::uint32_t frdcntl;
        std::uint32_t fbse;
        std::uint32_t fsm_wr_ena;
        std::uint32_t fsm_sector;
        std::uint32_t eeprom_config;
        std::uint32_t fsm_sector1;
        std::uint32_t fsm_sector2;
    };

    BoardServices &services_;
    State s_{};
};

} // namespace kestrel::board
