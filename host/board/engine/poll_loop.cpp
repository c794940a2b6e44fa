// Loops that fast-forward skips: the check that a cycle of blocks is a polling
// or counting loop, and the closed form of its passes.
#include "poll_loop.hpp"

#include <algorithm>

namespace kestrel::board {

using namespace loop_insn;

namespace {

std::uint32_t inverse(std::uint32_t odd)
{
    std::uint32_t x = odd; // correct to 3 bits; each step doubles them
    for (int k = 0; k < 5; ++k)
        x *= 2u - odd * x;
    return x;
}

} // namespace

bool PollLoop::decode(const std::vector<Block> &blocks, const Fetch &fetch, Kind kind)
{
    blocks_ = blocks;
    code_.clear();
    words_.clear();
    counters_.clear();
    exits_.clear();
    pass_count_ = read_count_ = 0;
    reads_ = false;
    registers_ = 0;
    if (blocks.empty() || blocks.size() > 4)
        return false;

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
            if (!loop_insn::decode(w, a, i))
                return false;
            if (i.kind != Insn::Branch && i.cond != AL)
                return false;
            if (i.kind == Insn::Branch && a + 4 != blk.address + blk.size)
                return false;
            loads += i.kind == Insn::Load;
            for (unsigned r = 0; r < 15; ++r)
                if (loop_insn::reads(i, r) || (loop_insn::writes(i) && i.rd == r))
                    registers_ |= 1u << r;
            insns.push_back(i);
        }
        code_.push_back(std::move(insns));
        pass_count_ += blk.size / 4;
        if (loads == 1 && read_count_ == 0)
            read_count_ = pass_count_;
    }
    if (loads > 1 || (kind == Kind::Polling && loads != 1))
        return false;
    reads_ = loads == 1;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::uint32_t next = blocks[(b + 1) % blocks.size()].address;
        const std::uint32_t through = blocks[b].address + blocks[b].size;
        for (std::size_t k = 0; k < code_[b].size(); ++k) {
            const Insn &i = code_[b][k];
            Flat f{&i, false, false};
            if (k + 1 == code_[b].size()) {
                if (i.kind == Insn::Branch) {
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
        if (loop_insn::writes(*f.insn))
            ++writes[f.insn->rd];
    for (unsigned r = 0; r < 16; ++r) {
        if (writes[r] == 0)
            continue;
        const Flat *only = nullptr;
        for (const Flat &f : flat)
            if (loop_insn::writes(*f.insn) && f.insn->rd == r)
                only = &f;
        const Insn &w = *only->insn;
        if (writes[r] == 1 && w.kind == Insn::Data && w.imm && (w.op == ADD || w.op == SUB) && w.rn == r) {
            cls[r] = Counter;
            counters_.push_back({r, w.op == ADD ? w.imm_value : 0u - w.imm_value});
            continue;
        }
        // Scratch: the first access in the pass is a write (not a read).
        cls[r] = Scratch;
        for (const Flat &f : flat) {
            if (loop_insn::reads(*f.insn, r))
                return false;
            if (loop_insn::writes(*f.insn) && f.insn->rd == r)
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
            tainted[i.rd] = false;
        } else if (i.kind == Insn::Data) {
            const bool t = (uses_rn(i.op) && tainted[i.rn]) || (!i.imm && tainted[i.rm]);
            if (i.sets_flags) {
                flags_known |= flags_set(i);
                setter = &i;
                setter_tainted = t;
            }
            if (writes_rd(i.op) && cls[i.rd] == Scratch)
                tainted[i.rd] = t;
        } else if (flat[k].exit_taken || flat[k].exit_through) {
            const std::uint32_t used = flags_used(i.cond);
            if (setter == nullptr || (used & ~flags_known) != 0 || (used & ~flags_set(*setter)) != 0)
                return false; // flags from before the pass, or mixed from two setters
            if (!setter_tainted)
                continue; // decided by the status value and constants: the same every pass
            // A counter compared for equality: the pass leaves when they are equal.
            const bool leaves_on_equal = (i.cond == EQ && flat[k].exit_taken && !flat[k].exit_through) ||
                                         (i.cond == NE && flat[k].exit_through && !flat[k].exit_taken);
            const unsigned op = setter->op;
            if (!leaves_on_equal || !setter->imm || cls[setter->rn] != Counter ||
                !(op == CMP || op == CMN || op == SUB || op == ADD))
                return false;
            std::size_t ci = 0;
            while (counters_[ci].reg != setter->rn)
                ++ci;
            if ((counters_[ci].delta & 1u) == 0)
                return false;
            std::size_t flat_index = 0;
            for (std::size_t q = 0; q < flat.size(); ++q)
                if (flat[q].insn == setter)
                    flat_index = q;
            if (exits_.size() == MAX_EXITS)
                return false;
            exits_.push_back({flat_index, static_cast<unsigned>(ci),
                              (op == CMP || op == SUB) ? setter->imm_value : 0u - setter->imm_value});
        } else if (i.cond != AL && (flags_used(i.cond) & ~flags_known) != 0) {
            return false;
        }
    }
    // A counting loop ends by its count: one that only a change could end
    // (b ., a wait on memory nothing writes) is hung code, left to run as it is.
    return kind == Kind::Polling || !exits_.empty();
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

std::uint32_t PollLoop::read_address(const CoreState &s) const
{
    return s.r[read_base_] + static_cast<std::uint32_t>(read_offset_);
}

bool PollLoop::run_pass(CoreState &s, std::uint32_t value, std::uint32_t *probe) const
{
    std::size_t flat_index = 0;
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        std::uint32_t next = blocks_[b].address + blocks_[b].size;
        for (const Insn &i : code_[b]) {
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
            execute(i, s);
        }
        if (next != blocks_[(b + 1) % blocks_.size()].address)
            return false;
    }
    return true;
}

std::uint64_t PollLoop::passes_inside(const CoreState &s, std::uint32_t value, std::uint64_t limit,
                                      CoreState *one) const
{
    CoreState t = s;
    std::uint32_t probe[MAX_EXITS];
    if (limit == 0 || !run_pass(t, value, probe))
        return 0;
    if (one != nullptr)
        *one = t;
    std::uint64_t passes = limit;
    for (std::size_t e = 0; e < exits_.size(); ++e) {
        // The first pass j with probe + j * delta == equal (mod 2^32); pass 0 stayed.
        const std::uint32_t delta = counters_[exits_[e].counter].delta;
        const std::uint32_t j = (exits_[e].equal - probe[e]) * inverse(delta);
        passes = std::min<std::uint64_t>(passes, j);
    }
    return passes;
}

CoreState PollLoop::after(const CoreState &s, std::uint32_t value, std::uint64_t passes) const
{
    CoreState t = s;
    for (const Counter &c : counters_)
        t.r[c.reg] += static_cast<std::uint32_t>((passes - 1) * c.delta);
    run_pass(t, value, nullptr);
    return t;
}

} // namespace kestrel::board
