// The machine's side of the cycle counter: finding its instructions as code
// first runs from a page, and carrying them out between slices.
#include "machine.hpp"

#include "debugger.hpp"
#include "engine_regs.hpp"

namespace kestrel::board {

void Machine::look_at_code(std::uint64_t address, std::uint32_t size)
{
    auto code = [this](std::uint32_t a, std::uint32_t &w) { return uc_mem_read(uc_, a, &w, 4) == UC_ERR_OK; };
    for (const std::uint64_t at : {address, address + size - 1u})
        for (const std::uint32_t found : cycles_.look_at(at, code))
            code_to_drop_.push_back(found);
    if (!code_to_drop_.empty())
        stops_.stop_at_next_block(); // translated anew, with a stop in front of each
}

void Machine::run_cycle_counter(Target &target)
{
    std::uint32_t word = 0;
    const std::uint32_t at = cpu_.pc();
    if (uc_mem_read(uc_, at, &word, 4) == UC_ERR_OK && cycles_.run(cpu_, word, clock_.now())) {
        clock_.advance(1);
    } else {
        parts_->debugger.step_slice(); // none of them in this state: the engine runs it
    }
    if (target.kind == Target::Step)
        target.matched = true;
    step_first_ = false;
    if (target.kind == Target::Pc && cpu_.pc() == target.pc)
        target.matched = true;
    if (target.outside(cpu_.pc()))
        target.matched = true;
}

} // namespace kestrel::board
