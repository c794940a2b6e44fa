// The CPU side of the machine: exception entry (the engine does not vector
// exceptions, so the machine enters the handler as the core does) and calls
// into the firmware.
#include "machine.hpp"

#include "engine_regs.hpp"
#include "hex_text.hpp"

#include <stdexcept>

namespace kestrel::board {

namespace {
constexpr std::uint32_t SYSTEM_STACK_TOP = 0x08001000u;
} // namespace

// ------------------------------------------------------------- exceptions

void Machine::on_interrupt(std::uint32_t number)
{
    pending_exception_ = std::make_unique<Exception>(Exception{number, cpu_.reg(15)});
    uc_emu_stop(uc_);
}

void Machine::enter_exception(unsigned vector_offset, Mode mode, std::uint32_t return_address)
{
    const std::uint32_t old = cpu_.cpsr();
    const std::uint32_t sctlr = cpu_.cp15(1, 0, 0, 0);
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
    cpu_.set_cpsr(now);
    cpu_.set_spsr(old);
    cpu_.set_reg(14, return_address);
    cpu_.set_reg(15, ((sctlr & SCTLR_V) ? 0xFFFF0000u : 0u) + vector_offset);
}

// After a slice: an undefined instruction, or an exception the interrupt
// hook saw, is entered; any other engine error stops the board.
void Machine::take_exception(int err)
{
    if (err == UC_ERR_INSN_INVALID && !stopping_) {
        const std::uint32_t at = cpu_.pc();
        if (!fault_loop("undefined instruction", at))
            enter_exception(0x04, Mode::Undefined, at + ((cpu_.cpsr() & CPSR_T) ? 2u : 4u));
    } else if (err != UC_ERR_OK && !stopping_) {
        stop_now(StopReason::Fault, std::string("emulation stopped: ") + uc_strerror(static_cast<uc_err>(err)) +
                                        " at pc " + where(cpu_.pc()) + ", lr " + where(cpu_.reg(14)));
    }
    if (pending_exception_ && !stopping_) {
        const Exception e = *pending_exception_;
        pending_exception_.reset();
        if (exception_hook_ && exception_hook_(e.number, e.pc))
            return;
        const bool thumb = (cpu_.cpsr() & CPSR_T) != 0;
        static const char *const FAULTS[] = {nullptr, "undefined instruction", nullptr, "prefetch abort",
                                             "data abort", nullptr, nullptr, "breakpoint (BKPT)"};
        if (e.number < 8 && FAULTS[e.number] && fault_loop(FAULTS[e.number], e.pc))
            return;
        switch (e.number) {
        case 1: enter_exception(0x04, Mode::Undefined, e.pc + (thumb ? 2u : 4u)); break; // undefined
        case 2: enter_exception(0x08, Mode::Supervisor, e.pc); break;                  // SVC: next insn
        case 3:                                                                         // prefetch abort
        case 7: enter_exception(0x0C, Mode::Abort, e.pc + 4u); break;                  // BKPT, no debugger
        case 4: enter_exception(0x10, Mode::Abort, e.pc + 8u); break;                  // data abort
        default:
            stop_now(StopReason::Fault, "exception " + std::to_string(e.number) + " at pc " + where(e.pc) +
                                            ", lr " + where(cpu_.reg(14)) + " has no model");
        }
    }
    pending_exception_.reset();
}

// A fault that its handler returns into with nothing changed (the same
// registers each time) runs for ever at a fraction of real time: it stops the
// board once taken FAULT_LOOP times in a row. A handler that moves on, or a
// program whose registers change between the faults, never gets there.
bool Machine::fault_loop(const char *name, std::uint32_t at)
{
    std::array<std::uint32_t, 17> regs{};
    for (unsigned i = 0; i < 16; ++i)
        regs[i] = cpu_.reg(i);
    regs[15] = at;
    regs[16] = cpu_.cpsr();
    if (last_fault_.name == name && last_fault_.regs == regs) {
        ++last_fault_.count;
    } else {
        last_fault_ = {name, regs, 1};
    }
    if (last_fault_.count < FAULT_LOOP)
        return false;
    stop_now(StopReason::FaultLoop, std::string("the ") + name + " at " + where(at) + " was taken " +
                                        std::to_string(last_fault_.count) + " times in a row with the same registers (lr " +
                                        where(cpu_.reg(14)) + ")");
    return true;
}

// ------------------------------------------------------------- calls

CallResult Machine::call(std::uint32_t address, const std::vector<std::uint32_t> &args, Limits limits)
{
    uc_context *saved = nullptr;
    check_engine(uc_context_alloc(uc_, &saved), "allocate a CPU context");
    check_engine(uc_context_save(uc_, saved), "save the CPU context");

    const std::uint32_t thumb = (address & 1u) ? CPSR_T : 0u;
    cpu_.set_cpsr((cpu_.cpsr() & ~(CPSR_MODE | CPSR_T)) | static_cast<std::uint32_t>(Mode::System) | CPSR_I | CPSR_F |
                  thumb);
    std::uint32_t sp = cpu_.reg(13);
    if (sp < MemoryMap::RAM_BASE + 0x100 || sp > MemoryMap::RAM_BASE + MemoryMap::RAM_SIZE)
        sp = SYSTEM_STACK_TOP;
    sp = (sp - 64u) & ~7u; // clear of whatever the caller keeps at its SP
    const std::size_t stacked = args.size() > 4 ? args.size() - 4 : 0;
    sp -= static_cast<std::uint32_t>((4 * stacked + 7) & ~std::size_t{7});
    for (std::size_t i = 0; i < stacked; ++i)
        memory_.write_u32(sp + static_cast<std::uint32_t>(4 * i), args[4 + i]);
    for (unsigned i = 0; i < 4; ++i)
        cpu_.set_reg(i, i < args.size() ? args[i] : 0u);
    cpu_.set_reg(13, sp);
    cpu_.set_reg(14, MemoryMap::RETURN_PAGE);
    cpu_.set_reg(15, address & ~1u);

    const bool wfi = wfi_; // a call runs whatever the caller waited in
    wfi_ = false;
    CallResult result;
    Target t;
    t.kind = Target::Pc;
    t.pc = MemoryMap::RETURN_PAGE;
    result.run = run_target(t, limits);
    result.r0 = cpu_.reg(0);
    check_engine(uc_context_restore(uc_, saved), "restore the CPU context");
    uc_context_free(saved);
    wfi_ = wfi;
    return result;
}

} // namespace kestrel::board
