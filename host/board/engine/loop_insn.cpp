// The ARM subset of loops that fast-forward skips: decoding and execution.
#include "loop_insn.hpp"

namespace kestrel::board::loop_insn {

namespace {
// A count of 0 is returned as is, because the left shift by 32 - n would then be 32, which is
// undefined for a 32-bit value.
std::uint32_t ror(std::uint32_t v, unsigned n) { return n == 0 ? v : (v >> n) | (v << (32 - n)); }
} // namespace

bool condition(unsigned cond, std::uint32_t f)
{
    // The masks become bools first, so n == v compares truth values although the two flags sit in
    // different bits.
    const bool n = f & N, z = f & Z, c = f & C, v = f & V;
    switch (cond) {
    case 0: return z;
    case 1: return !z;
    case 2: return c;
    case 3: return !c;
    case 4: return n;
    case 5: return !n;
    case 6: return v;
    case 7: return !v;
    case 8: return c && !z;
    case 9: return !c || z;
    case 10: return n == v;
    case 11: return n != v;
    case 12: return !z && n == v;
    case 13: return z || n != v;
    default: return true;
    }
}

std::uint32_t flags_used(unsigned cond)
{
    // Conditions come in pairs of opposites that look at the same flags, hence the doubled
    // entries. A number above 14 gets all four flags, the cautious answer.
    static constexpr std::uint32_t USED[15] = {Z, Z, C, C, N, N, V, V, C | Z, C | Z, N | V, N | V, N | Z | V, N | Z | V, 0};
    return cond < 15 ? USED[cond] : N | Z | C | V;
}

std::uint32_t flags_set(const LoopInsn &i)
{
    if (!i.sets_flags)
        return 0;
    if (arithmetic(i.op))
        return N | Z | C | V;
    // Must agree with execute(): a logical operation leaves V as it was, and C too unless a
    // rotated immediate supplies it.
    return N | Z | (i.imm && i.imm_carry_valid ? C : 0u);
}

bool decode(std::uint32_t w, std::uint32_t address, LoopInsn &out)
{
    LoopInsn i{};
    i.cond = w >> 28;
    if (i.cond == 15)
        return false;
    if (((w >> 25) & 7u) == 5u) {
        if ((w >> 24) & 1u)
            return false; // BL
        i.kind = LoopInsn::Branch;
        // Shifting left by 8 and arithmetically right by 6 sign-extends the 24-bit field and
        // multiplies it by 4. 0xEAFFFFFE gives -8, which cancels the 8 added below: a branch to
        // itself.
        const std::int32_t off = static_cast<std::int32_t>(w << 8) >> 6;
        i.target = address + 8u + static_cast<std::uint32_t>(off);
        out = i;
        return true;
    }
    // A conditional return (BX, LDR or LDM of the PC): a way out of the loop
    // when its condition holds, nothing otherwise.
    const bool bx = (w & 0x0FFFFFF0u) == 0x012FFF10u;
    // Tested before the plain load below, which refuses the PC as destination.
    const bool ldr_pc = (w & 0x0C50F000u) == 0x0410F000u;
    const bool ldm_pc = (w & 0x0E108000u) == 0x08108000u;
    if (bx || ldr_pc || ldm_pc) {
        if (i.cond == AL)
            return false;
        i.kind = LoopInsn::Branch;
        i.target = 0xFFFFFFFFu; // no block starts there
        out = i;
        return true;
    }
    if (((w >> 26) & 3u) == 1u) {
        // LDR rd, [rn, #+/-imm12]: word, offset addressing, no write-back.
        if ((w & 0x02700000u) != 0x00100000u || ((w >> 24) & 1u) == 0)
            return false;
        i.kind = LoopInsn::Load;
        i.rn = (w >> 16) & 15u;
        i.rd = (w >> 12) & 15u;
        const std::int32_t imm = static_cast<std::int32_t>(w & 0xFFFu);
        i.offset = ((w >> 23) & 1u) ? imm : -imm;
        out = i;
        // `out` is already filled when this returns false, so callers must go by the result alone.
        return i.rn != 15 && i.rd != 15;
    }
    if (((w >> 26) & 3u) != 0u)
        return false;
    i.kind = LoopInsn::Data;
    i.imm = (w >> 25) & 1u;
    i.op = (w >> 21) & 15u;
    i.sets_flags = (w >> 20) & 1u;
    i.rn = (w >> 16) & 15u;
    i.rd = (w >> 12) & 15u;
    if (i.op >= ADC && i.op <= RSC)
        return false; // reads the carry
    if (i.op >= TST && i.op <= CMN && !i.sets_flags)
        return false; // MRS, MSR, BX, MOVW, MOVT and the like
    if (i.imm) {
        const unsigned rot = ((w >> 8) & 15u) * 2u;
        // An immediate field of 0x102 has rotation 2 and byte 2, giving 0x80000000; as it is
        // rotated, its bit 31 can set C.
        i.imm_value = ror(w & 0xFFu, rot);
        i.imm_carry_valid = rot != 0;
    } else {
        if ((w & 0xFF0u) != 0u)
            return false; // shifted register, multiplies, extra loads
        i.rm = w & 15u;
        if (i.rm == 15)
            return false;
    }
    // Just the register fields the opcode uses are checked: a compare ignores rd, a move ignores
    // rn.
    if ((writes_rd(i.op) && i.rd == 15) || (uses_rn(i.op) && i.rn == 15))
        return false;
    out = i;
    return true;
}

// Expects a Data instruction accepted by decode(). The condition is not looked at here; testing it
// is up to the caller.
void execute(const LoopInsn &i, CoreState &s)
{
    // Both operands are copied before rd is written, so rd may be one of them.
    const std::uint32_t a = s.r[i.rn];
    const std::uint32_t b = i.imm ? i.imm_value : s.r[i.rm];
    std::uint32_t res = 0, c = s.nzcv & C, v = s.nzcv & V;
    if (i.imm && i.imm_carry_valid)
        c = (b >> 31) ? C : 0u;
    switch (i.op) {
    case AND:
    case TST: res = a & b; break;
    case EOR:
    case TEQ: res = a ^ b; break;
    case SUB:
    case CMP:
        res = a - b;
        // C means no borrow: 1 - 1 sets C and Z, while 0 - 1 gives 0xFFFFFFFF with C clear and N
        // set.
        c = a >= b ? C : 0u;
        // Overflow needs operands of different sign and a result whose sign differs from a:
        // 0x80000000 - 1 = 0x7FFFFFFF sets V.
        v = (((a ^ b) & (a ^ res)) >> 31) ? V : 0u;
        break;
    case RSB:
        res = b - a;
        c = b >= a ? C : 0u;
        v = (((b ^ a) & (b ^ res)) >> 31) ? V : 0u;
        break;
    case ADD:
    case CMN:
        res = a + b;
        // A sum below an operand has wrapped: 0xFFFFFFFF + 1 = 0 sets C.
        c = res < a ? C : 0u;
        v = ((~(a ^ b) & (a ^ res)) >> 31) ? V : 0u;
        break;
    case ORR: res = a | b; break;
    case MOV: res = b; break;
    case BIC: res = a & ~b; break;
    case MVN: res = ~b; break;
    default: break;
    }
    if (writes_rd(i.op))
        s.r[i.rd] = res;
    if (i.sets_flags)
        s.nzcv = ((res >> 31) ? N : 0u) | (res == 0 ? Z : 0u) | c | v;
}

} // namespace kestrel::board::loop_insn
