// The line table of an ELF file through libdw, the executable sections
// through libelf, the function symbols through the image reader.
#include "line_table.hpp"

#include "elf_image.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

namespace kestrel::coverage {

namespace {

[[noreturn]] void fail(const std::string &path, const std::string &why)
{
    throw std::runtime_error(path + ": " + why);
}

struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};
struct ElfEnd {
    void operator()(Elf *e) const { elf_end(e); }
};
struct DwarfEnd {
    void operator()(Dwarf *d) const { dwarf_end(d); }
};

struct Span {
    std::uint64_t begin, end;
    bool holds(std::uint64_t b, std::uint64_t e) const { return b >= begin && e <= end; }
};

// The allocated sections that hold instructions, at their run addresses.
std::vector<Span> code_sections(Elf *elf, const std::string &path)
{
    std::vector<Span> out;
    std::size_t shstrndx = 0;
    if (elf_getshdrstrndx(elf, &shstrndx) != 0)
        fail(path, std::string("libelf: ") + elf_errmsg(-1));
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) == nullptr)
            fail(path, std::string("libelf: ") + elf_errmsg(-1));
        if ((sh.sh_flags & SHF_ALLOC) && (sh.sh_flags & SHF_EXECINSTR) && sh.sh_size != 0)
            out.push_back({sh.sh_addr, sh.sh_addr + sh.sh_size});
    }
    return out;
}

struct Row {
    std::uint64_t address;
    int line;
    bool end_sequence;
    std::string file; // empty: none
};

// One unit's rows, as libdw gives them: by address. A relative path is
// relative to the unit's compilation directory.
std::vector<Row> unit_rows(Dwarf_Die &unit)
{
    Dwarf_Attribute attr;
    const char *dir = dwarf_formstring(dwarf_attr(&unit, DW_AT_comp_dir, &attr));
    std::vector<Row> rows;
    Dwarf_Lines *lines = nullptr;
    std::size_t n = 0;
    if (dwarf_getsrclines(&unit, &lines, &n) != 0)
        return rows; // a unit without a line table
    for (std::size_t i = 0; i < n; ++i) {
        Dwarf_Line *l = dwarf_onesrcline(lines, i);
        Row r{};
        if (l == nullptr || dwarf_lineaddr(l, &r.address) != 0 || dwarf_lineno(l, &r.line) != 0 ||
            dwarf_lineendsequence(l, &r.end_sequence) != 0)
            continue;
        if (const char *file = dwarf_linesrc(l, nullptr, nullptr))
            r.file = file[0] == '/' || dir == nullptr ? std::string(file) : std::string(dir) + "/" + file;
        rows.push_back(r);
    }
    return rows;
}

} // namespace

LineTable LineTable::read(const std::string &elf_path)
{
    LineTable t;
    t.path_ = elf_path;
    const Fd fd{open(elf_path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0)
        fail(elf_path, std::strerror(errno));
    if (elf_version(EV_CURRENT) == EV_NONE)
        fail(elf_path, std::string("libelf: ") + elf_errmsg(-1));
    const std::unique_ptr<Elf, ElfEnd> elf(elf_begin(fd.fd, ELF_C_READ, nullptr));
    if (elf == nullptr || elf_kind(elf.get()) != ELF_K_ELF)
        fail(elf_path, "not an ELF file: the coverage needs the ELF file with its line information");
    const std::vector<Span> code = code_sections(elf.get(), elf_path);
    const std::unique_ptr<Dwarf, DwarfEnd> dw(dwarf_begin_elf(elf.get(), DWARF_C_READ, nullptr));
    if (dw == nullptr)
        fail(elf_path, std::string("no line information (built without -g?): ") + dwarf_errmsg(-1));

    // The section at address 0 (a vector table) also holds the rows of every
    // function the linker dropped (--gc-sections leaves their addresses at
    // 0): there only units with no code elsewhere are taken.
    const auto at_zero = std::find_if(code.begin(), code.end(), [](const Span &s) { return s.begin == 0; });
    std::map<std::string, unsigned> file_index;
    std::map<std::string, bool> here; // whether a source file is on this machine
    struct Ordered {
        Range range;
        std::size_t order; // of the row in the table, which keeps a function's own line first at its address
    };
    std::vector<Ordered> ranges;
    Dwarf_CU *cu = nullptr;
    Dwarf_Die unit;
    std::uint8_t unit_type = 0;
    int got;
    while ((got = dwarf_get_units(dw.get(), cu, &cu, nullptr, &unit_type, &unit, nullptr)) == 0) {
        const std::vector<Row> rows = unit_rows(unit);
        std::vector<Ordered> mine;
        bool elsewhere = false;
        for (std::size_t i = 0; i < rows.size();) {
            std::size_t next = i;
            while (next < rows.size() && rows[next].address == rows[i].address)
                ++next;
            if (next == rows.size())
                break; // no end: the unit's last address closes no range
            const std::uint64_t end = rows[next].address;
            for (std::size_t k = i; k < next; ++k) {
                const Row &r = rows[k];
                if (r.end_sequence || r.line <= 0 || r.file.empty())
                    continue;
                const auto in = std::find_if(code.begin(), code.end(),
                                             [&](const Span &s) { return s.holds(r.address, end); });
                if (in == code.end())
                    continue; // not code of this image
                if (in != at_zero)
                    elsewhere = true;
                // Sources that are not here (the C library's, compiled
                // elsewhere) cannot be shown: genhtml stops at them.
                const auto known = here.try_emplace(r.file, false);
                if (known.second)
                    known.first->second = access(r.file.c_str(), R_OK) == 0;
                if (!known.first->second)
                    continue;
                const auto [it, added] = file_index.emplace(r.file, static_cast<unsigned>(t.files_.size()));
                if (added)
                    t.files_.push_back(r.file);
                mine.push_back({Range{static_cast<std::uint32_t>(r.address), static_cast<std::uint32_t>(end),
                                      it->second, static_cast<unsigned>(r.line)},
                                ranges.size() + mine.size()});
            }
            i = next;
        }
        for (const Ordered &o : mine)
            if (!elsewhere || at_zero == code.end() || !at_zero->holds(o.range.begin, o.range.end))
                ranges.push_back(o);
    }
    if (got < 0)
        fail(elf_path, std::string("libdw: ") + dwarf_errmsg(-1));
    if (ranges.empty())
        fail(elf_path, "no line information for its code (built without -g?)");
    std::stable_sort(ranges.begin(), ranges.end(), [](const Ordered &a, const Ordered &b) {
        return a.range.begin != b.range.begin ? a.range.begin < b.range.begin : a.order < b.order;
    });
    for (const Ordered &o : ranges)
        t.ranges_.push_back(o.range);

    // Functions: the symbol's first instruction gives its line.
    const board::ElfImage img = board::ElfImage::load(elf_path);
    for (const board::Symbol &s : img.symbols()) {
        if (!s.function || s.size == 0)
            continue;
        // The first range at the last address not above the function's: its own line comes first there.
        const std::uint32_t address = s.address & ~1u;
        auto r = std::partition_point(t.ranges_.begin(), t.ranges_.end(),
                                      [&](const Range &x) { return x.begin <= address; });
        if (r == t.ranges_.begin())
            continue;
        const std::uint32_t at = std::prev(r)->begin;
        r = std::partition_point(t.ranges_.begin(), r, [&](const Range &x) { return x.begin < at; });
        if (address < r->end)
            t.functions_.push_back({s.name, address, r->file, r->line});
    }
    std::sort(t.functions_.begin(), t.functions_.end(), [](const Function &a, const Function &b) {
        return a.address != b.address ? a.address < b.address : a.name < b.name;
    });
    return t;
}

} // namespace kestrel::coverage
