// The CPU side of the machine: core, banked, CP15 and VFP registers,
// exception entry (the engine does not vector exceptions, so the machine
// enters the handler as the core does) and calls into the firmware.
#include "machine.hpp"

#include "engine_regs.hpp"
#include "hex_text.hpp"

#include <stdexcept>

namespace kestrel::board {

namespace {
constexpr std::uint32_t SYSTEM_STACK_TOP = 0x08001000u;
} // namespace

std::uint32_t Machine::reg(unsigned n) const
{
    if (n > 15)
        throw std::out_of_range("core register number");
    std::uint32_t v = 0;
    check(uc_reg_read(uc_, CORE_REGS[n], &v), "read a register");
    return v;
}

void Machine::set_reg(unsigned n, std::uint32_t value)
{
    if (n > 15)
        throw std::out_of_range("core register number");
    check(uc_reg_write(uc_, CORE_REGS[n], &value), "write a register");
}

std::uint32_t Machine::cpsr() const
{
    std::uint32_t v = 0;
    check(uc_reg_read(uc_, UC_ARM_REG_CPSR, &v), "read CPSR");
    return v;
}

void Machine::set_cpsr(std::uint32_t value) { check(uc_reg_write(uc_, UC_ARM_REG_CPSR, &value), "write CPSR"); }

std::uint32_t Machine::spsr() const
{
    std::uint32_t v = 0;
    check(uc_reg_read(uc_, UC_ARM_REG_SPSR, &v), "read SPSR");
    return v;
}

namespace {
// Runs `fn` with the CPU switched to `mode` (its banked registers in view).
template <typename Fn> void in_mode(Machine &b, Mode mode, Fn fn)
{
    const std::uint32_t saved = b.cpsr();
    b.set_cpsr((saved & ~CPSR_MODE) | static_cast<std::uint32_t>(mode));
    fn();
    b.set_cpsr(saved);
}
} // namespace

std::uint32_t Machine::banked_sp(Mode mode) const
{
    std::uint32_t v = 0;
    in_mode(const_cast<Machine &>(*this), mode, [&] { v = reg(13); });
    return v;
}

void Machine::set_banked_sp(Mode mode, std::uint32_t value)
{
    in_mode(*this, mode, [&] { set_reg(13, value); });
}

std::uint32_t Machine::banked_lr(Mode mode) const
{
    std::uint32_t v = 0;
    in_mode(const_cast<Machine &>(*this), mode, [&] { v = reg(14); });
    return v;
}

std::uint32_t Machine::banked_spsr(Mode mode) const
{
    std::uint32_t v = 0;
    in_mode(const_cast<Machine &>(*this), mode, [&] { v = spsr(); });
    return v;
}

std::uint32_t Machine::cp15(unsigned crn, unsigned crm, unsigned opc1, unsigned opc2) const
{
    uc_arm_cp_reg r{};
    r.cp = 15;
    r.crn = crn;
    r.crm = crm;
    r.opc1 = opc1;
    r.opc2 = opc2;
    check(uc_reg_read(uc_, UC_ARM_REG_CP_REG, &r), "read a CP15 register");
    return static_cast<std::uint32_t>(r.val);
}

std::uint64_t Machine::vfp_d(unsigned n) const
{
    if (n > 31)
        throw std::out_of_range("VFP register number");
    std::uint64_t v = 0;
    check(uc_reg_read(uc_, UC_ARM_REG_D0 + static_cast<int>(n), &v), "read a VFP register");
    return v;
}

void Machine::set_vfp_d(unsigned n, std::uint64_t value)
{
    if (n > 31)
        throw std::out_of_range("VFP register number");
    check(uc_reg_write(uc_, UC_ARM_REG_D0 + static_cast<int>(n), &value), "write a VFP register");
}

std::uint32_t Machine::fpscr() const
{
    std::uint32_t v = 0;
    check(uc_reg_read(uc_, UC_ARM_REG_FPSCR, &v), "read FPSCR");
    return v;
}

void Machine::set_fpscr(std::uint32_t value) { check(uc_reg_write(uc_, UC_ARM_REG_FPSCR, &value), "write FPSCR"); }

// ------------------------------------------------------------- exceptions

void Machine::on_interrupt(std::uint32_t number)
{
    pending_exception_ = std::make_unique<Exception>(Exception{number, reg(15)});
    uc_emu_stop(uc_);
}

void Machine::enter_exception(unsigned vector_offset, Mode mode, std::uint32_t return_address)
{
    const std::uint32_t old = cpsr();
    const std::uint32_t sctlr = cp15(1, 0, 0, 0);
    std::uint32_t now = (old & ~(CPSR_MODE | CPSR_T | CPSR_IT | CPSR_J | CPSR_E)) | static_cast<std::uint32_t>(mode) |
                        CPSR_I;
    if (mode == Mode::Abort || mode == Mode::Fiq || mode == Mode::Irq)
        now |= CPSR_A;
    if (mode == Mode::Fiq)
        now |= CPSR_F;
    if (sctlr & SCTLR_TE)
        now |= CPSR_T;
    if (sctlr & SCTLR_EE)
        now |= CPSR_E;
    set_cpsr(now);
    check(uc_reg_write(uc_, UC_ARM_REG_SPSR, &old), "write SPSR");
    set_reg(14, return_address);
    set_reg(15, ((sctlr & SCTLR_V) ? 0xFFFF0000u : 0u) + vector_offset);
}

// After a slice: an undefined instruction, or an exception the interrupt
// hook saw, is entered; any other engine error stops the board.
void Machine::take_exception(int err)
{
    if (err == UC_ERR_INSN_INVALID && !stopping_) {
        const std::uint32_t at = pc();
        enter_exception(0x04, Mode::Undefined, at + ((cpsr() & CPSR_T) ? 2u : 4u));
    } else if (err != UC_ERR_OK && !stopping_) {
        stop_now(StopReason::Fault, std::string("emulation stopped: ") + uc_strerror(static_cast<uc_err>(err)) +
                                        " at pc " + hex(pc()));
    }
    if (pending_exception_ && !stopping_) {
        const Exception e = *pending_exception_;
        pending_exception_.reset();
        if (exception_hook_ && exception_hook_(e.number, e.pc))
            return;
        const bool thumb = (cpsr() & CPSR_T) != 0;
        switch (e.number) {
        case 1: enter_exception(0x04, Mode::Undefined, e.pc + (thumb ? 2u : 4u)); break; // undefined
        case 2: enter_exception(0x08, Mode::Supervisor, e.pc); break;                  // SVC: next insn
        case 3:                                                                         // prefetch abort
        case 7: enter_exception(0x0C, Mode::Abort, e.pc + 4u); break;                  // BKPT, no debugger
        case 4: enter_exception(0x10, Mode::Abort, e.pc + 8u); break;                  // data abort
        default:
            stop_now(StopReason::Fault, "exception " + std::to_string(e.number) + " at pc " + hex(e.pc) +
                                            " has no model");
        }
    }
    pending_exception_.reset();
}

// ------------------------------------------------------------- calls

CallResult Machine::call(std::uint32_t address, const std::vector<std::uint32_t> &args, Limits limits)
{
    uc_context *saved = nullptr;
    check(uc_context_alloc(uc_, &saved), "allocate a CPU context");
    check(uc_context_save(uc_, saved), "save the CPU context");

    const std::uint32_t thumb = (address & 1u) ? CPSR_T : 0u;
    set_cpsr((cpsr() & ~(CPSR_MODE | CPSR_T)) | static_cast<std::uint32_t>(Mode::System) | CPSR_I | CPSR_F | thumb);
    std::uint32_t sp = reg(13);
    if (sp < RAM_BASE + 0x100 || sp > RAM_BASE + RAM_SIZE)
        sp = SYSTEM_STACK_TOP;
    sp = (sp - 64u) & ~7u; // clear of whatever the caller keeps at its SP
    const std::size_t stacked = args.size() > 4 ? args.size() - 4 : 0;
    sp -= static_cast<std::uint32_t>((4 * stacked + 7) & ~std::size_t{7});
    for (std::size_t i = 0; i < stacked; ++i)
        write_u32(sp + static_cast<std::uint32_t>(4 * i), args[4 + i]);
    for (unsigned i = 0; i < 4; ++i)
        set_reg(i, i < args.size() ? args[i] : 0u);
    set_reg(13, sp);
    set_reg(14, RETURN_PAGE);
    set_reg(15, address & ~1u);

    CallResult result;
    Target t;
    t.kind = Target::Pc;
    t.pc = RETURN_PAGE;
    result.run = run_target(t, limits);
    result.r0 = reg(0);
    check(uc_context_restore(uc_, saved), "restore the CPU context");
    uc_context_free(saved);
    return result;
}

} // namespace kestrel::board
