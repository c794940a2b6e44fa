// Which source lines and functions an ELF file's code belongs to: its DWARF
// line table (read with elfutils' libdw) and its function symbols, as a
// coverage report maps executed addresses to them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::coverage {

class LineTable {
public:
    // The instructions [begin, end) of one source line. Rows the compiler
    // put at one address (inlined code, views) all take the instructions up
    // to the next address, as a debugger shows that address at each of them.
    struct Range {
        std::uint32_t begin;
        std::uint32_t end;
        unsigned file; // into files()
        unsigned line;
    };
    // A function symbol with the line its first instruction belongs to.
    struct Function {
        std::string name; // as stored (C++ names mangled, as gcov's reports have them)
        std::uint32_t address;
        unsigned file;
        unsigned line;
    };

    // Reads `elf_path`. Throws std::runtime_error naming the file and the
    // cause, also for a file without line information.
    static LineTable read(const std::string &elf_path);

    const std::string &path() const { return path_; }
    // Source paths as the line table records them.
    const std::vector<std::string> &files() const { return files_; }
    // By begin address (ranges of one address share it).
    const std::vector<Range> &ranges() const { return ranges_; }
    // By address, then name.
    const std::vector<Function> &functions() const { return functions_; }

private:
    std::string path_;
    std::vector<std::string> files_;
    std::vector<Range> ranges_;
    std::vector<Function> functions_;
};

} // namespace kestrel::coverage
