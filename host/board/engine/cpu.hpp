// The core's registers as the engine holds them: r0..r15 of the current
// mode, CPSR and SPSR, the banked SP, LR and SPSR of another mode, CP15 and
// the VFP registers. Every access throws when the engine refuses it.
#pragma once

#include "board_types.hpp"

#include <cstdint>

struct uc_struct;

namespace kestrel::board {

class Cpu {
public:
    // `engine` is the machine's engine handle, which a reset replaces.
    explicit Cpu(uc_struct *const &engine) : uc_(engine) {}

    // Core registers by number: 0..15 (13 SP, 14 LR, 15 PC) of the current mode.
    std::uint32_t reg(unsigned n) const;
    void set_reg(unsigned n, std::uint32_t value);
    std::uint32_t pc() const { return reg(15); }
    std::uint32_t cpsr() const;
    void set_cpsr(std::uint32_t value);
    std::uint32_t spsr() const; // of the current mode
    void set_spsr(std::uint32_t value);
    std::uint32_t banked_sp(Mode mode) const;
    void set_banked_sp(Mode mode, std::uint32_t value);
    std::uint32_t banked_lr(Mode mode) const;
    std::uint32_t banked_spsr(Mode mode) const;
    // A CP15 register (e.g. SCTLR: crn 1, crm 0, opc1 0, opc2 0).
    std::uint32_t cp15(unsigned crn, unsigned crm, unsigned opc1, unsigned opc2) const;
    void set_cp15(unsigned crn, unsigned crm, unsigned opc1, unsigned opc2, std::uint32_t value);
    // VFP registers: d0..d31 and FPSCR.
    std::uint64_t vfp_d(unsigned n) const;
    void set_vfp_d(unsigned n, std::uint64_t value);
    std::uint32_t fpscr() const;
    void set_fpscr(std::uint32_t value);

private:
    uc_struct *const &uc_;
};

} // namespace kestrel::board
