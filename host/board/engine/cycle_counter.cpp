// The cycle counter run by the machine: finding its instructions and
// carrying them out at emulated time.
#include "cycle_counter.hpp"

#include "cpu.hpp"
#include "engine_regs.hpp"

#include <algorithm>

namespace kestrel::board {

namespace {
// MRC/MCR p15, 0, Rt, c9, CRm, opc2 in the ARM encoding, condition aside.
constexpr std::uint32_t COPROC_MASK = 0x0FFF0FFFu;
constexpr std::uint32_t MRC_CCNT = 0x0E190F1Du, MCR_CCNT = 0x0E090F1Du; // c9, c13, 0: PMCCNTR
constexpr std::uint32_t MCR_PMCR = 0x0E090F1Cu;                          // c9, c12, 0
constexpr std::uint32_t MCR_ENSET = 0x0E090F3Cu, MCR_ENCLR = 0x0E090F5Cu; // c9, c12, 1 and 2
constexpr std::uint32_t PMCR_E = 1u << 0, PMCR_C = 1u << 2, PMCR_D = 1u << 3;
constexpr std::uint32_t CCNT_ENABLE = 1u << 31;

// Whether an ARM condition holds for the flags.
bool condition_holds(std::uint32_t cond, std::uint32_t cpsr)
{
    const bool n = (cpsr >> 31) & 1u, z = (cpsr >> 30) & 1u, c = (cpsr >> 29) & 1u, v = (cpsr >> 28) & 1u;
    bool r = true;
    switch (cond >> 1) {
    case 0: r = z; break;
    case 1: r = c; break;
    case 2: r = n; break;
    case 3: r = v; break;
    case 4: r = c && !z; break;
    case 5: r = n == v; break;
    case 6: r = !z && n == v; break;
    default: return true; // AL (and the unconditional space, never one of these)
    }
    return (cond & 1u) != 0u ? !r : r;
}
} // namespace

CycleCounter::CycleCounter(std::uint32_t flash_size, std::uint32_t ram_base, std::uint32_t ram_size)
    : flash_size_(flash_size), ram_base_(ram_base), ram_size_(ram_size),
      pages_((flash_size + ram_size) / PAGE, 0)
{
}

void CycleCounter::reset()
{
    std::fill(pages_.begin(), pages_.end(), 0);
    last_page_ = ~0ull;
    traps_.clear();
    exits_.clear();
    pmcr_ = enabled_ = base_ = 0;
    t0_ = 0;
}

std::size_t CycleCounter::page_index(std::uint64_t address) const
{
    if (address < flash_size_)
        return static_cast<std::size_t>(address / PAGE);
    if (address >= ram_base_ && address - ram_base_ < ram_size_)
        return static_cast<std::size_t>((flash_size_ + (address - ram_base_)) / PAGE);
    return pages_.size();
}

CycleCounter::Op CycleCounter::arm_op(std::uint32_t w)
{
    switch (w & COPROC_MASK) {
    case MRC_CCNT: return READ_CCNT;
    case MCR_CCNT: return WRITE_CCNT;
    case MCR_PMCR: return WRITE_PMCR;
    case MCR_ENSET: return WRITE_ENSET;
    case MCR_ENCLR: return WRITE_ENCLR;
    default: return NONE;
    }
}

// The 32-bit Thumb encoding as a little-endian word: the first halfword
// (0xEE09 or 0xEE19) low, the second high.
CycleCounter::Op CycleCounter::thumb_op(std::uint32_t w)
{
    const std::uint32_t first = w & 0xFFFFu, second = w >> 16;
    if ((first & 0xFFE0u) != 0xEE00u)
        return NONE;
    return arm_op(0xE0000000u | ((first & 0x0FFFu) << 16) | second);
}

std::uint32_t CycleCounter::value(std::uint64_t now) const
{
    const bool running = (pmcr_ & PMCR_E) != 0u && (enabled_ & CCNT_ENABLE) != 0u;
    if (!running || now < t0_)
        return base_;
    const std::uint64_t cycles = now - t0_;
    return base_ + static_cast<std::uint32_t>((pmcr_ & PMCR_D) != 0u ? cycles / 64u : cycles);
}

void CycleCounter::anchor(std::uint64_t now)
{
    const std::uint32_t v = value(now);
    // With the divider the cycles since the last step carry over.
    const std::uint64_t rest = (pmcr_ & PMCR_D) != 0u && now >= t0_ ? (now - t0_) % 64u : 0u;
    base_ = v;
    t0_ = now - rest;
}

bool CycleCounter::run(Cpu &cpu, std::uint32_t word, std::uint64_t now)
{
    const std::uint32_t cpsr = cpu.cpsr();
    const bool thumb = (cpsr & CPSR_T) != 0u;
    const Op op = thumb ? thumb_op(word) : arm_op(word);
    if (op == NONE)
        return false;
    if ((cpsr & CPSR_MODE) == static_cast<std::uint32_t>(Mode::User) && (cpu.cp15(9, 14, 0, 0) & 1u) == 0u)
        return false; // PMUSERENR.EN clear: the engine makes it undefined
    const std::uint32_t arm = thumb ? 0xE0000000u | ((word & 0x0FFFu) << 16) | (word >> 16) : word;
    const std::uint32_t pc = cpu.pc();
    if (!thumb && !condition_holds(arm >> 28, cpsr)) {
        cpu.set_reg(15, pc + 4u);
        return true;
    }
    const unsigned rt = (arm >> 12) & 0xFu;
    const std::uint32_t in = rt == 15u ? 0u : cpu.reg(rt);
    switch (op) {
    case READ_CCNT:
        if (rt != 15u)
            cpu.set_reg(rt, value(now));
        break;
    case WRITE_CCNT:
        anchor(now);
        base_ = in;
        break;
    case WRITE_PMCR:
        anchor(now);
        pmcr_ = in & (PMCR_E | PMCR_D);
        if ((in & PMCR_C) != 0u)
            base_ = 0;
        cpu.set_cp15(9, 12, 0, 0, in); // the event counters' reset and enable are the engine's
        break;
    case WRITE_ENSET:
        anchor(now);
        enabled_ |= in;
        cpu.set_cp15(9, 12, 0, 1, in);
        break;
    case WRITE_ENCLR:
        anchor(now);
        enabled_ &= ~in;
        cpu.set_cp15(9, 12, 0, 2, in);
        break;
    case NONE: break;
    }
    cpu.set_reg(15, pc + 4u);
    return true;
}

} // namespace kestrel::board
