// kestrel-board --coverage: counts the blocks the run executes and, at its
// end, writes the LCOV tracefile of the application's lines (--app) and,
// with --coverage-firmware, the bootloader's (--firmware).
#pragma once

#include "block_counts.hpp"
#include "line_table.hpp"
#include "machine.hpp"

#include <string>
#include <vector>

namespace kestrel::cli {

struct Settings;

class CoverageRun {
public:
    // Reads the line tables before anything runs. Throws std::runtime_error
    // naming the file and the cause.
    explicit CoverageRun(const Settings &s);
    CoverageRun(const CoverageRun &) = delete;
    CoverageRun &operator=(const CoverageRun &) = delete;

    // Counts what `machine` executes from now on.
    void count(board::Machine &machine) { machine.count_blocks(&counts_); }
    // Writes the tracefile of what ran so far. Throws std::runtime_error
    // naming the file and the cause.
    void write() const;

private:
    std::string path_;
    std::vector<coverage::LineTable> tables_;
    board::BlockCounts counts_;
};

} // namespace kestrel::cli
