// Decoding of ARM load/store instructions for find_access_instruction.
#include "arm_access.hpp"

namespace kestrel::board {

namespace {

// Works back from a data access to the instruction that made it. find_access_instruction walks a
// block's ARM words in address order, has decode turn each into the bytes it would touch with the
// present registers, and returns the first one that fits. Range carries that result between the
// two, and shifted works out scaled register offsets. Nothing is kept between calls: instruction
// words and registers come in through the callbacks.
struct Range {
    std::uint32_t start;
    std::uint32_t length;
    bool is_write;
    unsigned size; // of one access (0: any)
};

std::uint32_t shifted(std::uint32_t insn, std::uint32_t rm_value)
{
    const unsigned type = (insn >> 5) & 3u;
    unsigned amount = (insn >> 7) & 31u;
    switch (type) {
    case 0: return rm_value << amount;
    // LSR with amount 0 encodes a shift by 32, which C++ leaves undefined on a 32-bit value, so
    // the result 0 is given outright.
    case 1: return amount == 0 ? 0 : rm_value >> amount;
    case 2:
        if (amount == 0)
            amount = 31; // ASR #32: all sign bits
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(rm_value) >> amount);
    default: return amount == 0 ? rm_value >> 1 : (rm_value >> amount) | (rm_value << (32 - amount)); // RRX: carry unknown
    }
}

// The memory range one instruction accesses, if it is a load or store.
std::optional<Range> decode(std::uint32_t insn, std::uint32_t pc, const std::function<std::uint32_t(unsigned)> &reg)
{
    if ((insn >> 28) == 0xFu)
        return std::nullopt; // unconditional space: no data access we look for
    // In ARM state r15 reads as the instruction's address + 8; `reg` covers only 0..14 and is not
    // asked for it.
    auto rv = [&](unsigned n) { return n == 15 ? pc + 8u : reg(n); };
    const unsigned rn = (insn >> 16) & 15u;
    const bool p = (insn >> 24) & 1u, u = (insn >> 23) & 1u, l = (insn >> 20) & 1u;

    // LDR/STR/LDRB/STRB
    if ((insn & 0x0C000000u) == 0x04000000u) {
        const bool reg_offset = (insn >> 25) & 1u;
        if (reg_offset && ((insn >> 4) & 1u))
            return std::nullopt; // media instructions
        const std::uint32_t off = reg_offset ? shifted(insn, rv(insn & 15u)) : (insn & 0xFFFu);
        std::uint32_t base = rv(rn);
        if (rn == 15)
            base &= ~3u;
        // With P clear the access is at the unchanged base, and the offset only matters for the
        // write-back.
        const std::uint32_t addr = p ? (u ? base + off : base - off) : base;
        const unsigned size = ((insn >> 22) & 1u) ? 1u : 4u;
        return Range{addr, size, !l, size};
    }
    // LDREX/STREX family
    if ((insn & 0x0F8000F0u) == 0x01800090u) {
        static constexpr unsigned SIZES[4] = {4, 8, 1, 2};
        const unsigned size = SIZES[(insn >> 21) & 3u];
        // A doubleword counts as two accesses of 4 bytes: length 8, size 4.
        return Range{rv(rn), size, !l, size == 8 ? 4u : size};
    }
    // SWP/SWPB: read then write
    if ((insn & 0x0FB00FF0u) == 0x01000090u) {
        const unsigned size = ((insn >> 22) & 1u) ? 1u : 4u;
        return Range{rv(rn), size, false, size};
    }
    // LDRH/STRH/LDRSB/LDRSH/LDRD/STRD
    if ((insn & 0x0E000090u) == 0x00000090u && (insn & 0x60u) != 0u) {
        const bool imm = (insn >> 22) & 1u;
        const std::uint32_t off = imm ? (((insn >> 4) & 0xF0u) | (insn & 0xFu)) : rv(insn & 15u);
        std::uint32_t base = rv(rn);
        if (rn == 15)
            base &= ~3u;
        const std::uint32_t addr = p ? (u ? base + off : base - off) : base;
        const unsigned sh = (insn >> 5) & 3u;
        if (l)
            return Range{addr, sh == 2 ? 1u : 2u, false, sh == 2 ? 1u : 2u};
        if (sh == 1)
            return Range{addr, 2, true, 2};
        // Both encodings have the L bit clear, so sh gives the direction.
        return Range{addr, 8, sh == 3, 4}; // LDRD (sh 2) / STRD (sh 3)
    }
    // LDM/STM (and PUSH/POP)
    if ((insn & 0x0E000000u) == 0x08000000u) {
        unsigned n = 0;
        // Each pass clears the lowest set bit, so n ends as the number of registers: 0x8010 gives
        // 2.
        for (std::uint32_t list = insn & 0xFFFFu; list; list &= list - 1u)
            ++n;
        const std::uint32_t base = rv(rn);
        // The lowest address touched. With base 0x1000 and 3 registers: 0x1000 (IA), 0x1004 (IB),
        // 0xFF4 (DB), 0xFF8 (DA).
        std::uint32_t start;
        if (u)
            start = p ? base + 4u : base;
        else
            start = p ? base - 4u * n : base - 4u * n + 4u;
        return Range{start, 4u * n, !l, 4};
    }
    // VLDR/VSTR/VLDM/VSTM (coprocessors 10 and 11)
    if ((insn & 0x0E000E00u) == 0x0C000A00u && ((insn >> 21) & 0x7Fu) != 0x02u) {
        const std::uint32_t words = insn & 0xFFu;
        std::uint32_t base = rv(rn);
        if (rn == 15)
            base &= ~3u;
        const bool w = (insn >> 21) & 1u;
        if (p && !w) { // VLDR/VSTR
            const std::uint32_t addr = u ? base + 4u * words : base - 4u * words;
            const unsigned size = ((insn >> 8) & 1u) ? 8u : 4u;
            return Range{addr, size, !l, 0};
        }
        const std::uint32_t start = u ? base : base - 4u * words;
        return Range{start, 4u * words, !l, 0};
    }
    return std::nullopt;
}

} // namespace

// Needs the registers as they were at the access, since a base changed afterwards yields another
// range.
std::optional<std::uint32_t> find_access_instruction(const std::function<bool(std::uint32_t, std::uint32_t &)> &fetch,
                                                     const std::function<std::uint32_t(unsigned)> &reg,
                                                     std::uint32_t block_start, std::uint32_t block_size,
                                                     const AccessQuery &access)
{
    for (std::uint32_t pc = block_start & ~3u; pc < block_start + block_size; pc += 4u) {
        std::uint32_t insn = 0;
        if (!fetch(pc, insn))
            return std::nullopt;
        const std::optional<Range> r = decode(insn, pc, reg);
        if (!r || r->is_write != access.is_write)
            continue;
        // A differing size rules out single transfers only: LDRB (length 1, size 1) is passed over
        // for a 4-byte access, while an LDM of two registers (length 8, size 4) goes on to the
        // address test.
        if (r->size != 0 && r->size != access.size && r->length == r->size)
            continue;
        // Comparing the offset, not an end address, keeps this right at the top of memory, where
        // start + length would wrap to 0.
        if (access.address >= r->start && access.address - r->start < r->length)
            return pc;
    }
    return std::nullopt;
}

} // namespace kestrel::board
