// The tracefile: executed blocks turned into counts per address, then per
// line and function of each table, written file by file.
#include "lcov.hpp"

#include <algorithm>
#include <map>

namespace kestrel::coverage {

namespace {

// Addresses [begin, end) that ran `count` times each.
struct Segment {
    std::uint64_t begin, end, count;
};

// A sweep over block edges: each block adds its count at its start and takes it back at its end,
// and the running sum is the count from one edge to the next. Blocks [0,8) run 3 times and [4,8)
// run 2 times give the steps +3, +2, -5 and the segments [0,4) with 3 and [4,8) with 5. The result
// is sorted and disjoint, which most_run's binary search needs.
std::vector<Segment> executed(const std::vector<board::BlockCounts::Block> &blocks)
{
    std::map<std::uint64_t, std::int64_t> steps; // where the count changes, by how much
    for (const auto &b : blocks) {
        steps[b.address] += static_cast<std::int64_t>(b.count);
        // Added in 64 bits, so that a block ending at the top of a 32-bit address space does not
        // wrap to 0 and end before it starts.
        steps[std::uint64_t(b.address) + b.size] -= static_cast<std::int64_t>(b.count);
    }
    std::vector<Segment> out;
    std::int64_t count = 0;
    for (auto it = steps.begin(); it != steps.end(); ++it) {
        count += it->second;
        const auto next = std::next(it);
        // Gaps between blocks have a sum of 0 and get no segment; at the last edge every count has
        // been taken back.
        if (count > 0 && next != steps.end())
            out.push_back({it->first, next->first, static_cast<std::uint64_t>(count)});
    }
    return out;
}

// The most times any address of [begin, end) ran.
std::uint64_t most_run(const std::vector<Segment> &segments, std::uint64_t begin, std::uint64_t end)
{
    // Skips the segments that end at or before `begin`; an address no segment covers leaves the
    // result at 0.
    auto it = std::upper_bound(segments.begin(), segments.end(), begin,
                               [](std::uint64_t a, const Segment &s) { return a < s.end; });
    std::uint64_t most = 0;
    for (; it != segments.end() && it->begin < end; ++it)
        most = std::max(most, it->count);
    return most;
}

struct SourceFile {
    std::map<unsigned, std::uint64_t> lines;
    struct Function {
        unsigned line;
        std::uint64_t count;
    };
    std::map<std::string, Function> functions;
};

} // namespace

std::string lcov_tracefile(const std::vector<LineTable> &tables, const std::vector<board::BlockCounts::Block> &blocks)
{
    const std::vector<Segment> segments = executed(blocks);
    std::map<std::string, SourceFile> files;
    for (const LineTable &t : tables) {
        for (const LineTable::Range &r : t.ranges()) {
            // Creates the entry at 0, so a line that did not run is still listed.
            std::uint64_t &count = files[t.files()[r.file]].lines[r.line];
            // The maximum, not the sum: a line split into several ranges would otherwise count one
            // pass several times.
            count = std::max(count, most_run(segments, r.begin, r.end));
        }
        for (const LineTable::Function &f : t.functions()) {
            // Copies of one function (a static one from a header, say) add up.
            auto &fn = files[t.files()[f.file]].functions.try_emplace(f.name, SourceFile::Function{f.line, 0}).first->second;
            // One address only, so a loop inside the function does not raise its count.
            fn.count += most_run(segments, f.address, f.address + 1);
        }
    }

    std::string out;
    for (const auto &[path, file] : files) {
        out += "TN:\nSF:" + path + "\n";
        std::vector<std::pair<unsigned, const std::string *>> by_line;
        for (const auto &[name, fn] : file.functions)
            by_line.emplace_back(fn.line, &name);
        // The map is ordered by name; the records go by line, with the name deciding between
        // functions on one line.
        std::sort(by_line.begin(), by_line.end(),
                  [](const auto &a, const auto &b) { return a.first != b.first ? a.first < b.first : *a.second < *b.second; });
        for (const auto &[line, name] : by_line)
            out += "FN:" + std::to_string(line) + "," + *name + "\n";
        unsigned hit = 0;
        for (const auto &[line, name] : by_line) {
            const std::uint64_t count = file.functions.at(*name).count;
            hit += count != 0;
            out += "FNDA:" + std::to_string(count) + "," + *name + "\n";
        }
        out += "FNF:" + std::to_string(by_line.size()) + "\nFNH:" + std::to_string(hit) + "\n";
        hit = 0;
        for (const auto &[line, count] : file.lines) {
            hit += count != 0;
            out += "DA:" + std::to_string(line) + "," + std::to_string(count) + "\n";
        }
        out += "LF:" + std::to_string(file.lines.size()) + "\nLH:" + std::to_string(hit) + "\nend_of_record\n";
    }
    return out;
}

} // namespace kestrel::coverage
