// What the register models see of the machine (BoardServices): its time,
// the flash array, flash locked while a command runs, and the stops a model
// asks for (a broken rule, a power cut).
#pragma once

#include "peripheral.hpp"

#include <string>

namespace kestrel::board {

class Machine;

class ModelServices : public BoardServices {
public:
    explicit ModelServices(Machine &machine) : machine_(machine) {}

    std::uint64_t now() const override;
    std::uint8_t *flash() override;
    std::uint32_t flash_size() const override;
    void set_flash_accessible(bool accessible) override;
    // Strict: stops the board; else a warning.
    void violation(const std::string &what) override;
    void power_cut(const std::string &why) override;
    void flash_written(std::uint32_t offset, std::uint32_t length) override;
    void event_scheduled(std::uint64_t time) override;

private:
    Machine &machine_;
};

} // namespace kestrel::board
