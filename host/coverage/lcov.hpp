// An LCOV tracefile (the format lcov and genhtml read) from the blocks a run
// executed and the line tables of the images they belong to.
//
// DA: a line's count is the most times any one of its instructions ran,
// counted per entry of the block that holds it: a line that ran once shows
// 1, a loop's condition the passes; 0 when none of its instructions ran.
// FNDA: the times a function's first instruction ran.
#pragma once

#include "block_counts.hpp"
#include "line_table.hpp"

#include <string>
#include <vector>

namespace kestrel::coverage {

// One record per source file (by path; a file several tables name is one
// record), each in a fixed order: the same run gives the same text.
std::string lcov_tracefile(const std::vector<LineTable> &tables, const std::vector<board::BlockCounts::Block> &blocks);

} // namespace kestrel::coverage
