// Error signalling module (0xFFFFF500): channel set-up as set/clear pairs
// and the status registers of groups 1 to 3 (channels 0..31, 32..63 and
// 64..95 in SR1, SR4 and SR7). The group-3 status of SR1 comes from the
// board's option at every reset (a group-3 error recorded at power-up).
//
// Simplifications: no error source exists on the board, so no status bit ever
// sets by itself, the error pin stays inactive and no interrupt is raised.
// Word accesses only.
#pragma once

#include "peripheral.hpp"
#include "reg_util.hpp"

#include <array>
#include <cstdint>

namespace kestrel::board {

class Esm : public Peripheral {
public:
    static constexpr std::uint32_t BASE = 0xFFFFF500u;

    explicit Esm(std::uint32_t group3) : group3_at_reset_(group3) { reset(); }

    const char *name() const override { return "ESM"; }
    std::uint32_t base() const override { return BASE; }
    std::uint32_t size() const override { return 0xA4u; }
    bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void reset() override;

    void set_group3_at_reset(std::uint32_t v) { group3_at_reset_ = v; }
    std::uint32_t status(unsigned reg_set, unsigned group) const { return s_.sr[reg_set][group]; }

private:
    struct State {
        std::array<SetClear, 3> errpin;  // EEPAPR1/DEPAPR1, IEPSR4/IEPCR4, IEPSR7/IEPCR7
        std::array<SetClear, 3> intena;  // IESR/IECR 1, 4, 7
        std::array<SetClear, 3> intlvl;  // ILSR/ILCR 1, 4, 7
        std::array<std::array<std::uint32_t, 3>, 3> sr; // SR1, SR4, SR7 by group
        std::uint32_t ltcr, ltcrpr, ekr, ssr2;
    };
    SetClearAccess pair_at(std::uint32_t offset);

    std::uint32_t group3_at_reset_;
    State s_{};
};

} // namespace kestrel::board
