// Peripheral central resource controllers PCR1, PCR2 and PCR3: protection and
// power-down of the peripheral frames, as set/clear register pairs.
//
// Simplifications: the power-down and protection state is kept but not
// enforced: a powered-down peripheral still answers. Word accesses only.
#pragma once

#include "registers.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace kestrel::board {

class Pcr : public RegisterModel {
public:
    Pcr(std::string name, std::uint32_t base);

    const char *name() const override { return name_.c_str(); }
    std::uint32_t base() const override { return base_; }
    std::uint32_t size() const override { return 0xB0u; }

    // Frames powered down (PCSPWRDWN) and peripherals powered down (PSPWRDWN).
    std::uint32_t frames_down(unsigned i) const;
    std::uint32_t peripherals_down(unsigned i) const;

private:
    std::string name_;
    std::uint32_t base_;
};

} // namespace kestrel::board
