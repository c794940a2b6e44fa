// Error signalling module (0xFFFFF500): channel set-up as set/clear pairs
// and the status registers of groups 1 to 3 (channels 0..31, 32..63 and
// 64..95 in SR1, SR4 and SR7). The group-3 status of SR1 comes from the
// board's option at every reset (a group-3 error recorded at power-up).
//
// Simplifications: no error source exists on the board, so no status bit ever
// sets by itself, the error pin stays inactive and no interrupt is raised.
// Word accesses only.
#pragma once

#include "registers.hpp"

#include <cstdint>

namespace kestrel::board {

class Esm : public RegisterModel {
public:
    static constexpr std::uint32_t BASE = 0xFFFFF500u;

    explicit Esm(std::uint32_t group3);

    const char *name() const override { return "ESM"; }
    std::uint32_t base() const override { return BASE; }
    std::uint32_t size() const override { return 0xA4u; }
    void reset() override;

    void set_group3_at_reset(std::uint32_t v) { group3_at_reset_ = v; }
    // SR1, SR4 or SR7 (reg_set 0, 1, 2) of a group (0..2).
    std::uint32_t status(unsigned reg_set, unsigned group) const;

private:
    std::uint32_t group3_at_reset_;
};

} // namespace kestrel::board
