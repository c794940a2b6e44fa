// Polling loops: the decoder of the handled instruction set, the check that a
// cycle of blocks is a polling loop, and the closed form of its passes.
#include "poll_loop.hpp"

#include <algorithm>

namespace kestrel::board {

namespace {

// The flags sit in the top four bits, the same places CoreState::nzcv holds them, so the masks
// apply to it directly.
constexpr std::uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;
constexpr unsigned AL = 14, EQ = 0, NE = 1;
// The order is that of the ARM opcode field (bits 24 to 21), so decode_word() stores the field as
// it is and range tests such as TST to CMN work.
enum Op : unsigned { AND = 0, EOR, SUB, RSB, ADD, ADC, SBC, RSC, TST, TEQ, CMP, CMN, ORR, MOV, BIC, MVN };

bool writes_rd(unsigned op) { return op < TST || op > CMN; }
bool uses_rn(unsigned op) { return op != MOV && op != MVN; }
bool arithmetic(unsigned op) { return op == SUB || op == RSB || op == ADD || op == CMP || op == CMN; }

// A count of 0 is answered separately because a shift of a 32-bit value by 32 is undefined in C++.
std::uint32_t ror(std::uint32_t v, unsigned n) { return n == 0 ? v : (v >> n) | (v << (32 - n)); }

bool condition(unsigned cond, std::uint32_t f)
{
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

// The flags a condition looks at.
std::uint32_t flags_used(unsigned cond)
{
    static constexpr std::uint32_t USED[15] = {Z, Z, C, C, N, N, V, V, C | Z, C | Z, N | V, N | V, N | Z | V, N | Z | V, 0};
    return cond < 15 ? USED[cond] : N | Z | C | V;
}

// Logical operations leave V alone and change C only through a rotated immediate; a TST with an
// unrotated mask gives just N and Z. decode() relies on this to refuse a branch whose flags come
// from somewhere else.
std::uint32_t flags_set(const PollLoop::Insn &i)
{
    if (!i.sets_flags)
        return 0;
    if (arithmetic(i.op))
        return N | Z | C | V;
    return N | Z | (i.imm && i.imm_carry_valid ? C : 0u);
}

// One ARM word, or false when it is outside the handled set.
bool decode_word(std::uint32_t w, std::uint32_t address, PollLoop::Insn &out)
{
    PollLoop::Insn i{};
    i.cond = w >> 28;
    if (i.cond == 15)
        return false;
    if (((w >> 25) & 7u) == 5u) {
        if ((w >> 24) & 1u)
            return false; // BL
        i.kind = PollLoop::Insn::Branch;
        // Shifting up by 8 drops the condition and opcode bits, shifting down by 6 sign-extends
        // and leaves the word offset times 4. For 0xEAFFFFFE this gives -8, which with the +8 of
        // the ARM PC makes a branch to itself.
        const std::int32_t off = static_cast<std::int32_t>(w << 8) >> 6;
        i.target = address + 8u + static_cast<std::uint32_t>(off);
        out = i;
        return true;
    }
    // A conditional return (BX, LDR or LDM of the PC): a way out of the loop
    // when its condition holds, nothing otherwise.
    const bool bx = (w & 0x0FFFFFF0u) == 0x012FFF10u;
    const bool ldr_pc = (w & 0x0C50F000u) == 0x0410F000u;
    const bool ldm_pc = (w & 0x0E108000u) == 0x08108000u;
    if (bx || ldr_pc || ldm_pc) {
        // An unconditional return would leave in every pass, so such a block cannot be part of a
        // cycle.
        if (i.cond == 14)
            return false;
        i.kind = PollLoop::Insn::Branch;
        // decode() accepts only word-aligned blocks, so this odd address matches none of them: the
        // branch counts as an exit, and run_pass() returns false when it is taken.
        i.target = 0xFFFFFFFFu; // no block starts there
        out = i;
        return true;
    }
    if (((w >> 26) & 3u) == 1u) {
        // LDR rd, [rn, #+/-imm12]: word, offset addressing, no write-back.
        if ((w & 0x02700000u) != 0x00100000u || ((w >> 24) & 1u) == 0)
            return false;
        i.kind = PollLoop::Insn::Load;
        i.rn = (w >> 16) & 15u;
        i.rd = (w >> 12) & 15u;
        const std::int32_t imm = static_cast<std::int32_t>(w & 0xFFFu);
        i.offset = ((w >> 23) & 1u) ? imm : -imm;
        out = i;
        return i.rn != 15 && i.rd != 15;
    }
    if (((w >> 26) & 3u) != 0u)
        return false;
    i.kind = PollLoop::Insn::Data;
    i.imm = (w >> 25) & 1u;
    i.op = (w >> 21) & 15u;
    i.sets_flags = (w >> 20) & 1u;
    i.rn = (w >> 16) & 15u;
    i.rd = (w >> 12) & 15u;
    // The carry could come from the pass before, and run_pass() has no case for these operations.
    if (i.op >= ADC && i.op <= RSC)
        return false; // reads the carry
    if (i.op >= TST && i.op <= CMN && !i.sets_flags)
        return false; // MRS, MSR, BX, MOVW, MOVT and the like
    if (i.imm) {
        // The 4-bit field counts in steps of two. The immediate field 0x102 is 2 rotated right by
        // 2, so 0x80000000; a rotated logical immediate also copies its bit 31 to C, while
        // rotation 0 leaves C as it was.
        const unsigned rot = ((w >> 8) & 15u) * 2u;
        i.imm_value = ror(w & 0xFFu, rot);
        i.imm_carry_valid = rot != 0;
    } else {
        if ((w & 0xFF0u) != 0u)
            return false; // shifted register, multiplies, extra loads
        i.rm = w & 15u;
        if (i.rm == 15)
            return false;
    }
    if ((writes_rd(i.op) && i.rd == 15) || (uses_rn(i.op) && i.rn == 15))
        return false;
    out = i;
    return true;
}

// Inverse modulo 2^32 by Newton's iteration. The argument must be odd, since an even number has no
// inverse; decode() refuses even steps for compared counters. For 3 the result is 0xAAAAAAAB, as
// their product is 0x200000001.
std::uint32_t inverse(std::uint32_t odd)
{
    std::uint32_t x = odd; // correct to 3 bits; each step doubles them
    for (int k = 0; k < 5; ++k)
        x *= 2u - odd * x;
    return x;
}

} // namespace

// Takes the blocks in the order the cycle runs them, the last leading back to the first. It reads
// the words, decodes them, checks how the blocks link up, sorts the registers by use and collects
// the counter exits. A false return leaves the members partly filled, so the pass methods may be
// used only after true.
bool PollLoop::decode(const std::vector<Block> &blocks, const Fetch &fetch)
{
    blocks_ = blocks;
    code_.clear();
    words_.clear();
    counters_.clear();
    exits_.clear();
    pass_count_ = read_count_ = 0;
    if (blocks.empty() || blocks.size() > 4)
        return false;

    // The pointers go into code_, which is complete before the first Flat is made, so no later
    // growth moves the instructions.
    struct Flat {
        const Insn *insn;
        bool exit_taken;   // branch: taking it leaves the loop
        bool exit_through; // branch or not: falling through leaves the loop
    };
    // The words first, so that same_code() also tells when a loop refused here changes.
    for (const Block &blk : blocks) {
        if (blk.size == 0 || blk.size % 4 != 0 || blk.size > 64 || (blk.address & 3u) != 0)
            return false;
        std::vector<std::uint32_t> words;
        for (std::uint32_t a = blk.address; a < blk.address + blk.size; a += 4) {
            std::uint32_t w = 0;
            if (!fetch(a, w))
                return false;
            words.push_back(w);
        }
        // Added only once the whole block was read: after a failed fetch words_ is shorter than
        // blocks_, and same_code() returns false.
        words_.push_back(std::move(words));
    }
    std::vector<Flat> flat;
    unsigned loads = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const Block &blk = blocks[b];
        std::vector<Insn> insns;
        for (std::uint32_t a = blk.address; a < blk.address + blk.size; a += 4) {
            const std::uint32_t w = words_[b][(a - blk.address) / 4];
            Insn i{};
            if (!decode_word(w, a, i))
                return false;
            // With conditions allowed on branches alone, and branches only at the end of a block,
            // every pass that stays runs the same instructions, so the pass has one fixed length.
            if (i.kind != Insn::Branch && i.cond != AL)
                return false;
            if (i.kind == Insn::Branch && a + 4 != blk.address + blk.size)
                return false;
            loads += i.kind == Insn::Load;
            insns.push_back(i);
        }
        code_.push_back(std::move(insns));
        pass_count_ += blk.size / 4;
        // Counts up to the end of the block that holds the load, not up to the load itself. With
        // blocks of 3 and 2 words and the load in the first, read_count_ is 3 and pass_count_ is
        // 5.
        if (loads == 1 && read_count_ == 0)
            read_count_ = pass_count_;
    }
    // Exactly one load per pass, because run_pass() gets a single value to stand for what was
    // read.
    if (loads != 1)
        return false;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::uint32_t next = blocks[(b + 1) % blocks.size()].address;
        const std::uint32_t through = blocks[b].address + blocks[b].size;
        for (std::size_t k = 0; k < code_[b].size(); ++k) {
            const Insn &i = code_[b][k];
            Flat f{&i, false, false};
            if (k + 1 == code_[b].size()) {
                if (i.kind == Insn::Branch) {
                    // A single block at 0x1000 of 12 bytes ending in BEQ 0x1000 stays when taken
                    // and leaves when it falls through to 0x100C. A conditional branch needs at
                    // least one way that stays, an unconditional one must go to the next block.
                    const bool taken_stays = i.target == next, through_stays = through == next;
                    if (i.cond == AL ? !taken_stays : !taken_stays && !through_stays)
                        return false;
                    f.exit_taken = !taken_stays;
                    f.exit_through = i.cond != AL && !through_stays;
                } else if (through != next) {
                    return false;
                }
            }
            flat.push_back(f);
        }
    }

    // Registers: untouched, counters (one add/subtract of a constant to
    // themselves) or scratch (written before read in every pass).
    enum Class { Untouched, Counter, Scratch };
    Class cls[16] = {};
    unsigned writes[16] = {};
    for (const Flat &f : flat)
        if ((f.insn->kind == Insn::Data && writes_rd(f.insn->op)) || f.insn->kind == Insn::Load)
            ++writes[f.insn->rd];
    for (unsigned r = 0; r < 16; ++r) {
        if (writes[r] == 0)
            continue;
        const Flat *only = nullptr;
        for (const Flat &f : flat)
            if ((f.insn->kind == Insn::Data && writes_rd(f.insn->op)) || f.insn->kind == Insn::Load)
                if (f.insn->rd == r)
                    only = &f;
        const Insn &w = *only->insn;
        // A subtraction is kept as the addition of its negative modulo 2^32: SUB r3, r3, #1 gets
        // the delta 0xFFFFFFFF. The single write is required, or the step per pass would not be
        // this one constant.
        if (writes[r] == 1 && w.kind == Insn::Data && w.imm && (w.op == ADD || w.op == SUB) && w.rn == r) {
            cls[r] = Counter;
            counters_.push_back({r, w.op == ADD ? w.imm_value : 0u - w.imm_value});
            continue;
        }
        // Scratch: the first access in the pass is a write (not a read).
        cls[r] = Scratch;
        for (const Flat &f : flat) {
            const Insn &i = *f.insn;
            // Reads are tested before the write of the same instruction, so ADD r0, r0, r1 counts
            // as reading r0 first. A register that carries a value into the next pass without
            // being a plain counter has no closed form here, and the loop is refused.
            const bool reads = (i.kind == Insn::Load && i.rn == r) ||
                               (i.kind == Insn::Data && ((uses_rn(i.op) && i.rn == r) || (!i.imm && i.rm == r)));
            if (reads)
                return false;
            if (((i.kind == Insn::Data && writes_rd(i.op)) || i.kind == Insn::Load) && i.rd == r)
                break;
        }
    }

    // Taint: values that change from pass to pass (counters, and scratch
    // registers computed from them).
    bool tainted[16] = {};
    for (unsigned r = 0; r < 16; ++r)
        tainted[r] = cls[r] == Counter;
    std::uint32_t flags_known = 0; // flags set so far in the pass
    const Insn *setter = nullptr;
    bool setter_tainted = false;
    for (std::size_t k = 0; k < flat.size(); ++k) {
        const Insn &i = *flat[k].insn;
        if (i.kind == Insn::Load) {
            if (cls[i.rn] != Untouched)
                return false; // the status register's address must stay put
            read_base_ = i.rn;
            read_offset_ = i.offset;
            // The closed form assumes the status reads the same in all the passes it covers, so
            // the loaded value does not vary.
            tainted[i.rd] = false;
        } else if (i.kind == Insn::Data) {
            const bool t = (uses_rn(i.op) && tainted[i.rn]) || (!i.imm && tainted[i.rm]);
            if (i.sets_flags) {
                flags_known |= flags_set(i);
                setter = &i;
                setter_tainted = t;
            }
            // Counters keep their taint whatever they are computed from; only scratch registers
            // take it from their operands.
            if (writes_rd(i.op) && cls[i.rd] == Scratch)
                tainted[i.rd] = t;
        } else if (flat[k].exit_taken || flat[k].exit_through) {
            const std::uint32_t used = flags_used(i.cond);
            // After CMP r3, #0 and TST r0, #1, a branch on HI would take C from the first and Z
            // from the second. Only the last setter is examined for taint, so such a mix is
            // refused.
            if (setter == nullptr || (used & ~flags_known) != 0 || (used & ~flags_set(*setter)) != 0)
                return false; // flags from before the pass, or mixed from two setters
            if (!setter_tainted)
                continue; // decided by the status value and constants: the same every pass
            // A counter compared for equality: the pass leaves when they are equal.
            const bool leaves_on_equal = (i.cond == EQ && flat[k].exit_taken && !flat[k].exit_through) ||
                                         (i.cond == NE && flat[k].exit_through && !flat[k].exit_taken);
            // SUBS and ADDS are accepted beside the compares: they set Z when the counter's value
            // before the instruction equals the constant stored below. For SUBS r3, r3, #1 that
            // constant is 1, for an addition it is the negated immediate.
            const unsigned op = setter->op;
            if (!leaves_on_equal || !setter->imm || cls[setter->rn] != Counter ||
                !(op == CMP || op == CMN || op == SUB || op == ADD))
                return false;
            std::size_t ci = 0;
            // The search ends because each register classed as Counter was given an entry in
            // counters_.
            while (counters_[ci].reg != setter->rn)
                ++ci;
            // An even step can jump over the compared value forever and has no inverse for
            // passes_inside() to use.
            if ((counters_[ci].delta & 1u) == 0)
                return false;
            std::size_t flat_index = 0;
            for (std::size_t q = 0; q < flat.size(); ++q)
                if (flat[q].insn == setter)
                    flat_index = q;
            // passes_inside() keeps its probes in an array of MAX_EXITS.
            if (exits_.size() == MAX_EXITS)
                return false;
            exits_.push_back({flat_index, static_cast<unsigned>(ci),
                              (op == CMP || op == SUB) ? setter->imm_value : 0u - setter->imm_value});
        } else if (i.cond != AL && (flags_used(i.cond) & ~flags_known) != 0) {
            return false;
        }
    }
    return true;
}

bool PollLoop::same_code(const Fetch &fetch) const
{
    if (words_.size() != blocks_.size())
        return false;
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        for (std::size_t k = 0; k < words_[b].size(); ++k) {
            std::uint32_t w = 0;
            if (!fetch(blocks_[b].address + static_cast<std::uint32_t>(4 * k), w) || w != words_[b][k])
                return false;
        }
    }
    return true;
}

// The base register is written nowhere in the loop, so this address holds for every pass. A
// negative offset wraps modulo 2^32 to the right address.
std::uint32_t PollLoop::read_address(const CoreState &s) const
{
    return s.r[read_base_] + static_cast<std::uint32_t>(read_offset_);
}

// Runs one pass on s in place and tells whether control stayed in the cycle. When it returns
// false, s has stopped after the block that left, and probes of later blocks are not filled in.
bool PollLoop::run_pass(CoreState &s, std::uint32_t value, std::uint32_t *probe) const
{
    std::size_t flat_index = 0;
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        std::uint32_t next = blocks_[b].address + blocks_[b].size;
        for (const Insn &i : code_[b]) {
            // The probe is taken before the instruction runs, because a SUBS changes the very
            // counter it tests.
            if (probe != nullptr)
                for (std::size_t e = 0; e < exits_.size(); ++e)
                    if (exits_[e].insn == flat_index)
                        probe[e] = s.r[i.rn];
            ++flat_index;
            if (i.kind == Insn::Load) {
                s.r[i.rd] = value;
                continue;
            }
            if (i.kind == Insn::Branch) {
                if (condition(i.cond, s.nzcv))
                    next = i.target;
                continue;
            }
            const std::uint32_t a = s.r[i.rn];
            const std::uint32_t b2 = i.imm ? i.imm_value : s.r[i.rm];
            std::uint32_t res = 0, c = s.nzcv & C, v = s.nzcv & V;
            // Set first so that the arithmetic cases below overwrite it; logical operations keep
            // it, or the old C when the immediate is not rotated.
            if (i.imm && i.imm_carry_valid)
                c = (b2 >> 31) ? C : 0u;
            switch (i.op) {
            case AND:
            case TST: res = a & b2; break;
            case EOR:
            case TEQ: res = a ^ b2; break;
            case SUB:
            case CMP:
                res = a - b2;
                // C after a subtraction means no borrow: 5 - 5 sets it, 3 - 5 clears it.
                c = a >= b2 ? C : 0u;
                v = (((a ^ b2) & (a ^ res)) >> 31) ? V : 0u;
                break;
            case RSB:
                res = b2 - a;
                c = b2 >= a ? C : 0u;
                v = (((b2 ^ a) & (b2 ^ res)) >> 31) ? V : 0u;
                break;
            case ADD:
            case CMN:
                res = a + b2;
                c = res < a ? C : 0u;
                v = ((~(a ^ b2) & (a ^ res)) >> 31) ? V : 0u;
                break;
            case ORR: res = a | b2; break;
            case MOV: res = b2; break;
            case BIC: res = a & ~b2; break;
            case MVN: res = ~b2; break;
            default: break;
            }
            if (writes_rd(i.op))
                s.r[i.rd] = res;
            if (i.sets_flags)
                s.nzcv = ((res >> 31) ? N : 0u) | (res == 0 ? Z : 0u) | c | v;
        }
        if (next != blocks_[(b + 1) % blocks_.size()].address)
            return false;
    }
    return true;
}

// Counts the passes from s that stay in the loop while the status keeps reading as value, at most
// limit. The first pass is run for real on a copy: it settles the exits that do not depend on a
// counter, and gives the probes from which the others are solved.
std::uint64_t PollLoop::passes_inside(const CoreState &s, std::uint32_t value, std::uint64_t limit) const
{
    CoreState t = s;
    std::uint32_t probe[MAX_EXITS];
    if (limit == 0 || !run_pass(t, value, probe))
        return 0;
    std::uint64_t passes = limit;
    for (std::size_t e = 0; e < exits_.size(); ++e) {
        // The first pass j with probe + j * delta == equal (mod 2^32); pass 0 stayed.
        const std::uint32_t delta = counters_[exits_[e].counter].delta;
        // With SUBS r3, r3, #1 and r3 = 5, equal is 1 and delta is -1, so j = (1 - 5) * -1 = 4:
        // passes 0 to 3 stay and pass 4 leaves. The arithmetic covers wrap-around too: stepping by
        // 3 from 0 meets 10 only after 0xAAAAAAAE passes.
        const std::uint32_t j = (exits_[e].equal - probe[e]) * inverse(delta);
        passes = std::min<std::uint64_t>(passes, j);
    }
    return passes;
}

// The state after that many passes, which must be at least 1 and no more than passes_inside()
// returned for the same state and value.
CoreState PollLoop::after(const CoreState &s, std::uint32_t value, std::uint64_t passes) const
{
    CoreState t = s;
    // Counters jump over all passes but the last, which is then run to produce the scratch
    // registers and flags. With r3 = 5, a step of -1 and 4 passes, r3 becomes 2 here and 1 after
    // the run. Scratch registers need no advance, being written before they are read.
    for (const Counter &c : counters_)
        t.r[c.reg] += static_cast<std::uint32_t>((passes - 1) * c.delta);
    run_pass(t, value, nullptr);
    return t;
}

} // namespace kestrel::board
