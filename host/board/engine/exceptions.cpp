// Exception entry as the core does it, and the faults a handler returns into.
#include "exceptions.hpp"

#include "engine_regs.hpp"
#include "hex_text.hpp"
#include "machine.hpp"

#include <string>

namespace kestrel::board {

void Exceptions::on_interrupt(std::uint32_t number)
{
    pending_ = Exception{number, machine_.cpu().reg(15)};
    uc_emu_stop(machine_.engine());
}

void Exceptions::enter(unsigned vector_offset, Mode mode, std::uint32_t return_address)
{
    Cpu &cpu = machine_.cpu();
    const std::uint32_t old = cpu.cpsr();
    const std::uint32_t sctlr = cpu.cp15(1, 0, 0, 0);
    std::uint32_t now =
        (old & ~(CPSR_MODE | CPSR_T | CPSR_IT | CPSR_J | CPSR_E)) | static_cast<std::uint32_t>(mode) | CPSR_I;
    if (mode == Mode::Abort || mode == Mode::Fiq || mode == Mode::Irq)
        now |= CPSR_A;
    if (mode == Mode::Fiq)
        now |= CPSR_F;
    if (sctlr & SCTLR_TE)
        now |= CPSR_T;
    if (sctlr & SCTLR_EE)
        now |= CPSR_E;
    cpu.set_cpsr(now);
    cpu.set_spsr(old);
    cpu.set_reg(14, return_address);
    cpu.set_reg(15, ((sctlr & SCTLR_V) ? 0xFFFF0000u : 0u) + vector_offset);
}

// After a slice: an undefined instruction, or an exception the interrupt
// hook saw, is entered; any other engine error stops the board.
void Exceptions::take(int err)
{
    Cpu &cpu = machine_.cpu();
    if (err == UC_ERR_INSN_INVALID && !machine_.stops().stopping()) {
        const std::uint32_t at = cpu.pc();
        if (!fault_loop("undefined instruction", at))
            enter(0x04, Mode::Undefined, at + ((cpu.cpsr() & CPSR_T) ? 2u : 4u));
    } else if (err != UC_ERR_OK && !machine_.stops().stopping()) {
        machine_.stops().stop_now(StopReason::Fault, std::string("emulation stopped: ") +
                                                         uc_strerror(static_cast<uc_err>(err)) + " at pc " +
                                                         machine_.diagnostics().where(cpu.pc()) + ", lr " +
                                                         machine_.diagnostics().where(cpu.reg(14)));
    }
    if (pending_ && !machine_.stops().stopping()) {
        const Exception e = *pending_;
        pending_.reset();
        if (hook_ && hook_(e.number, e.pc))
            return;
        const bool thumb = (cpu.cpsr() & CPSR_T) != 0;
        static const char *const FAULTS[] = {nullptr, "undefined instruction", nullptr, "prefetch abort",
                                             "data abort", nullptr, nullptr, "breakpoint (BKPT)"};
        if (e.number < 8 && FAULTS[e.number] && fault_loop(FAULTS[e.number], e.pc))
            return;
        switch (e.number) {
        case 1: enter(0x04, Mode::Undefined, e.pc + (thumb ? 2u : 4u)); break; // undefined
        case 2: enter(0x08, Mode::Supervisor, e.pc); break;                    // SVC: next insn
        case 3:                                                                // prefetch abort
        case 7: enter(0x0C, Mode::Abort, e.pc + 4u); break;                    // BKPT, no debugger
        case 4: enter(0x10, Mode::Abort, e.pc + 8u); break;                    // data abort
        default:
            machine_.stops().stop_now(StopReason::Fault, "exception " + std::to_string(e.number) + " at pc " +
                                                             machine_.diagnostics().where(e.pc) + ", lr " +
                                                             machine_.diagnostics().where(cpu.reg(14)) +
                                                             " has no model");
        }
    }
    pending_.reset();
}

// A fault that its handler returns into with nothing changed (the same
// registers each time) runs for ever at a fraction of real time: it stops the
// board once taken FAULT_LOOP times in a row. A handler that moves on, or a
// program whose registers change between the faults, never gets there.
bool Exceptions::fault_loop(const char *name, std::uint32_t at)
{
    Cpu &cpu = machine_.cpu();
    std::array<std::uint32_t, 17> regs{};
    for (unsigned i = 0; i < 16; ++i)
        regs[i] = cpu.reg(i);
    regs[15] = at;
    regs[16] = cpu.cpsr();
    if (last_fault_.name == name && last_fault_.regs == regs) {
        ++last_fault_.count;
    } else {
        last_fault_ = {name, regs, 1};
    }
    if (last_fault_.count < FAULT_LOOP)
        return false;
    machine_.stops().stop_now(StopReason::FaultLoop,
                              std::string("the ") + name + " at " + machine_.diagnostics().where(at) + " was taken " +
                                  std::to_string(last_fault_.count) + " times in a row with the same registers (lr " +
                                  machine_.diagnostics().where(cpu.reg(14)) + ")");
    return true;
}

} // namespace kestrel::board
