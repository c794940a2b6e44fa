// The ARM instructions fast-forward understands inside a loop: data
// processing with an immediate or an unshifted register, LDR with an
// immediate offset, branches and conditional returns. Decoding one word and
// executing one instruction on the core registers.
#pragma once

#include <cstdint>

namespace kestrel::board {

// The core registers a loop can touch: r0..r15 and the NZCV flags (bits 31..28, as in CPSR).
struct CoreState {
    std::uint32_t r[16] = {};
    std::uint32_t nzcv = 0;
};

struct LoopInsn {
    enum Kind { Data, Load, Branch } kind;
    unsigned cond;        // 0..14
    unsigned op;          // data processing opcode
    bool sets_flags;
    bool imm;             // operand 2 is an immediate (else register rm, unshifted)
    std::uint32_t imm_value;
    bool imm_carry_valid; // a rotated immediate sets C from its bit 31
    unsigned rd, rn, rm;
    std::int32_t offset;  // load: signed byte offset
    std::uint32_t target; // branch (a conditional return: an address no block has)
};

namespace loop_insn {

constexpr std::uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;
constexpr unsigned AL = 14, EQ = 0, NE = 1;
enum Op : unsigned { AND = 0, EOR, SUB, RSB, ADD, ADC, SBC, RSC, TST, TEQ, CMP, CMN, ORR, MOV, BIC, MVN };

inline bool writes_rd(unsigned op) { return op < TST || op > CMN; }
inline bool uses_rn(unsigned op) { return op != MOV && op != MVN; }
inline bool arithmetic(unsigned op) { return op == SUB || op == RSB || op == ADD || op == CMP || op == CMN; }
// The instruction writes rd (a data operation that has a result, or a load).
inline bool writes(const LoopInsn &i) { return (i.kind == LoopInsn::Data && writes_rd(i.op)) || i.kind == LoopInsn::Load; }
// The instruction reads register r.
inline bool reads(const LoopInsn &i, unsigned r)
{
    return (i.kind == LoopInsn::Load && i.rn == r) ||
           (i.kind == LoopInsn::Data && ((uses_rn(i.op) && i.rn == r) || (!i.imm && i.rm == r)));
}

// Whether condition `cond` holds for the flags `f`.
bool condition(unsigned cond, std::uint32_t f);
// The flags a condition looks at, and those an instruction sets.
std::uint32_t flags_used(unsigned cond);
std::uint32_t flags_set(const LoopInsn &i);
// One ARM word at `address`, or false when it is outside the handled set.
bool decode(std::uint32_t w, std::uint32_t address, LoopInsn &out);
// Executes a data-processing instruction on `s`.
void execute(const LoopInsn &i, CoreState &s);

} // namespace loop_insn
} // namespace kestrel::board
