// The core's registers, read and written through the engine.
#include "cpu.hpp"

#include "engine_regs.hpp"

#include <stdexcept>

namespace kestrel::board {

// Passes each register access straight to the Unicorn engine, keeping no copy, and hands the
// engine's result to check_engine. Banked registers are reached by switching the CPSR to the other
// mode, running the ordinary accessor and switching back. Since uc_ refers to the machine's own
// handle, an engine replaced by a reset is used from the next call on.
std::uint32_t Cpu::reg(unsigned n) const
{
    if (n > 15)
        throw std::out_of_range("core register number");
    std::uint32_t v = 0;
    check_engine(uc_reg_read(uc_, CORE_REGS[n], &v), "read a register");
    return v;
}

void Cpu::set_reg(unsigned n, std::uint32_t value)
{
    if (n > 15)
        throw std::out_of_range("core register number");
    check_engine(uc_reg_write(uc_, CORE_REGS[n], &value), "write a register");
}

std::uint32_t Cpu::cpsr() const
{
    std::uint32_t v = 0;
    check_engine(uc_reg_read(uc_, UC_ARM_REG_CPSR, &v), "read CPSR");
    return v;
}

void Cpu::set_cpsr(std::uint32_t value) { check_engine(uc_reg_write(uc_, UC_ARM_REG_CPSR, &value), "write CPSR"); }

// The CPSR's mode bits select which SPSR this is, which banked_spsr relies on.
std::uint32_t Cpu::spsr() const
{
    std::uint32_t v = 0;
    check_engine(uc_reg_read(uc_, UC_ARM_REG_SPSR, &v), "read SPSR");
    return v;
}

void Cpu::set_spsr(std::uint32_t value) { check_engine(uc_reg_write(uc_, UC_ARM_REG_SPSR, &value), "write SPSR"); }

namespace {
// Runs `fn` with the CPU switched to `mode` (its banked registers in view).
template <typename Fn> void in_mode(Cpu &cpu, Mode mode, Fn fn)
{
    const std::uint32_t saved = cpu.cpsr();
    // Only the mode field changes; flags and interrupt masks stay. From 0x600000DF, IRQ mode
    // (0x12) gives 0x600000D2.
    cpu.set_cpsr((saved & ~CPSR_MODE) | static_cast<std::uint32_t>(mode));
    fn();
    // The whole saved word goes back, so a CPSR change made by fn would not last.
    cpu.set_cpsr(saved);
}
} // namespace

std::uint32_t Cpu::banked_sp(Mode mode) const
{
    std::uint32_t v = 0;
    // The cast is needed because the mode switch writes the CPSR, though it ends with its old
    // value.
    in_mode(const_cast<Cpu &>(*this), mode, [&] { v = reg(13); });
    return v;
}

void Cpu::set_banked_sp(Mode mode, std::uint32_t value)
{
    in_mode(*this, mode, [&] { set_reg(13, value); });
}

std::uint32_t Cpu::banked_lr(Mode mode) const
{
    std::uint32_t v = 0;
    in_mode(const_cast<Cpu &>(*this), mode, [&] { v = reg(14); });
    return v;
}

// `mode` should be an exception mode, as User and System have no SPSR.
std::uint32_t Cpu::banked_spsr(Mode mode) const
{
    std::uint32_t v = 0;
    in_mode(const_cast<Cpu &>(*this), mode, [&] { v = spsr(); });
    return v;
}

namespace {
// The engine's name of a CP15 register.
uc_arm_cp_reg cp15_register(unsigned crn, unsigned crm, unsigned opc1, unsigned opc2)
{
    // Zeroing also clears the fields not set below, which makes it a 32-bit access.
    uc_arm_cp_reg r{};
    r.cp = 15;
    r.crn = crn;
    r.crm = crm;
    r.opc1 = opc1;
    r.opc2 = opc2;
    return r;
}
} // namespace

std::uint32_t Cpu::cp15(unsigned crn, unsigned crm, unsigned opc1, unsigned opc2) const
{
    // Both request and result: the engine reads the selectors and fills in val.
    uc_arm_cp_reg r = cp15_register(crn, crm, opc1, opc2);
    check_engine(uc_reg_read(uc_, UC_ARM_REG_CP_REG, &r), "read a CP15 register");
    return static_cast<std::uint32_t>(r.val);
}

void Cpu::set_cp15(unsigned crn, unsigned crm, unsigned opc1, unsigned opc2, std::uint32_t value)
{
    uc_arm_cp_reg r = cp15_register(crn, crm, opc1, opc2);
    r.val = value;
    check_engine(uc_reg_write(uc_, UC_ARM_REG_CP_REG, &r), "write a CP15 register");
}

std::uint64_t Cpu::vfp_d(unsigned n) const
{
    if (n > 31)
        throw std::out_of_range("VFP register number");
    std::uint64_t v = 0;
    // Counts on the engine numbering D0 to D31 consecutively.
    check_engine(uc_reg_read(uc_, UC_ARM_REG_D0 + static_cast<int>(n), &v), "read a VFP register");
    return v;
}

void Cpu::set_vfp_d(unsigned n, std::uint64_t value)
{
    if (n > 31)
        throw std::out_of_range("VFP register number");
    check_engine(uc_reg_write(uc_, UC_ARM_REG_D0 + static_cast<int>(n), &value), "write a VFP register");
}

std::uint32_t Cpu::fpscr() const
{
    std::uint32_t v = 0;
    check_engine(uc_reg_read(uc_, UC_ARM_REG_FPSCR, &v), "read FPSCR");
    return v;
}

void Cpu::set_fpscr(std::uint32_t value) { check_engine(uc_reg_write(uc_, UC_ARM_REG_FPSCR, &value), "write FPSCR"); }

} // namespace kestrel::board
