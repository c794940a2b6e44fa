// IRQ and FIQ entry at an instruction boundary.
#include "core_interrupts.hpp"

#include "engine_regs.hpp"
#include "machine.hpp"
#include "vim.hpp"

namespace kestrel::board {

namespace {
constexpr std::uint32_t SCTLR_VE = 1u << 24; // IRQ vectors from the VIM
constexpr unsigned IRQ_VECTOR = 0x18, FIQ_VECTOR = 0x1C;
} // namespace

void CoreInterrupts::set_core_lines(bool irq, bool fiq)
{
    const bool rises = (irq && !irq_) || (fiq && !fiq_);
    irq_ = irq;
    fiq_ = fiq;
    if (rises)
        machine_.stops().stop_at_next_block();
}

bool CoreInterrupts::unmasked(std::uint32_t cpsr) const
{
    return (fiq_ && (cpsr & CPSR_F) == 0u) || (irq_ && (cpsr & CPSR_I) == 0u);
}

bool CoreInterrupts::take()
{
    if (!asserted())
        return false;
    const std::uint32_t cpsr = machine_.cpu().cpsr();
    if (!unmasked(cpsr))
        return false;
    // The PC is the next instruction to run, in either state.
    const std::uint32_t return_address = machine_.cpu().pc() + 4u;
    if (fiq_ && (cpsr & CPSR_F) == 0u) {
        machine_.exceptions().enter(FIQ_VECTOR, Mode::Fiq, return_address);
        ++fiqs_;
        return true;
    }
    machine_.exceptions().enter(IRQ_VECTOR, Mode::Irq, return_address);
    if ((machine_.cpu().cp15(1, 0, 0, 0) & SCTLR_VE) != 0u)
        machine_.cpu().set_reg(15, vim_.irq_vector() & ~1u);
    ++irqs_;
    return true;
}

} // namespace kestrel::board
