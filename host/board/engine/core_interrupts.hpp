// The core's IRQ and FIQ inputs and their entry. The VIM drives the lines;
// the machine takes an asserted, unmasked line at an instruction boundary
// between slices (a line that rises during a slice ends it in front of the
// next block), as the core does: FIQ before IRQ, the mode's LR the address
// of the next instruction + 4, the CPSR into the mode's SPSR, I set (and F
// for FIQ), and the vector at 0x18 or 0x1C, or with SCTLR.VE the IRQ
// handler's address from the VIM (the vectored interrupt port).
#pragma once

#include "interrupts.hpp"

#include <cstdint>

namespace kestrel::board {

class Machine;
class Vim;

class CoreInterrupts : public CoreLines {
public:
    CoreInterrupts(Machine &machine, const Vim &vim) : machine_(machine), vim_(vim) {}

    // CoreLines: a line that rises ends the slice in front of the next block.
    void set_core_lines(bool irq, bool fiq) override;
    // Either line is asserted (what wakes a WFI, masked or not).
    bool asserted() const { return irq_ || fiq_; }
    // An asserted line that the CPSR lets in.
    bool unmasked(std::uint32_t cpsr) const;
    // At an instruction boundary: enters FIQ or IRQ when one is asserted and
    // unmasked; true when it did.
    bool take();
    // Entries so far, by kind.
    std::uint64_t irqs_taken() const { return irqs_; }
    std::uint64_t fiqs_taken() const { return fiqs_; }

private:
    Machine &machine_;
    const Vim &vim_;
    bool irq_ = false, fiq_ = false;
    std::uint64_t irqs_ = 0, fiqs_ = 0;
};

} // namespace kestrel::board
