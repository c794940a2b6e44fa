// Peripheral central resource controllers PCR1, PCR2 and PCR3: protection and
// power-down of the peripheral frames, as set/clear register pairs.
//
// Simplifications: the power-down and protection state is kept but not
// enforced: a powered-down peripheral still answers. Word accesses only.
#pragma once

#include "peripheral.hpp"
#include "reg_util.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace kestrel::board {

class Pcr : public Peripheral {
public:
    Pcr(std::string name, std::uint32_t base) : name_(std::move(name)), base_(base) { reset(); }

    const char *name() const override { return name_.c_str(); }
    std::uint32_t base() const override { return base_; }
    std::uint32_t size() const override { return 0xB0u; }
    bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;

    // Frames powered down (PCSPWRDWN) and peripherals powered down (PSPWRDWN).
    std::uint32_t frames_down(unsigned i) const { return s_.pcspwrdwn[i].value; }
    std::uint32_t peripherals_down(unsigned i) const { return s_.pspwrdwn[i].value; }

private:
    struct State {
        SetClear pmprot[2], pprot[4], pcspwrdwn[2], pspwrdwn[4];
    };
    // The register an offset reaches, through its SET or CLR address.
    SetClearAccess pair_at(std::uint32_t offset);

    std::string name_;
    std::uint32_t base_;
    State s_{};
};

} // namespace kestrel::board
