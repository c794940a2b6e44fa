// Exception entry: the engine does not vector exceptions, so the board
// enters the handler as the core does (mode, SPSR, LR, I/A/F bits, vector).
#include "board.hpp"

#include "board_internal.hpp"

namespace kestrel::board {

void Board::on_interrupt(std::uint32_t number)
{
    pending_exception_ = std::make_unique<Exception>(Exception{number, reg(15)});
    uc_emu_stop(uc_);
}

void Board::enter_exception(unsigned vector_offset, Mode mode, std::uint32_t return_address)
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
void Board::take_exception(int err)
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

} // namespace kestrel::board
