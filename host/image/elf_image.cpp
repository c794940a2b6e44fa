// Image files by their content: ELF through libelf, raw bytes as they are
// (HEX and S-record records arrive from load_file.cpp).
#include "elf_image.hpp"

#include "hex_text.hpp"
#include "regular_file.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace kestrel::board {

namespace {

// Turns a file into an ElfImage whose segments, sections, symbols or record lines the query
// methods then read. load() checks the file's kind and size, tells the format from the first 512
// bytes, and hands on to load_elf(), to read_load_file() with from_records(), or reads the bytes
// as one segment. Errors leave as std::runtime_error through fail(), so a half-filled image never
// reaches the caller. find(), at() and origin() are linear or binary searches over what loading
// stored.
[[noreturn]] void fail(const std::string &path, const std::string &what)
{
    throw std::runtime_error(path + ": " + what);
}

[[noreturn]] void fail_libelf(const std::string &path)
{
    // With -1 libelf gives the text of its latest error and, unlike with 0, never a null pointer,
    // so the string can be built unchecked.
    fail(path, std::string("libelf: ") + elf_errmsg(-1));
}

// The function name of a demangled C++ symbol, without scope and parameters.
std::string plain_name(const std::string &mangled)
{
    if (mangled.rfind("_Z", 0) != 0)
        return mangled;
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void *)> d(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                              std::free);
    if (status != 0 || !d)
        return mangled;
    std::string s(d.get());
    // The parameters go before the scope is looked for, because they can hold "::" themselves:
    // "ns::f(ns::T)" becomes "ns::f" and then "f", while the other order would leave "T)".
    const auto paren = s.find('(');
    if (paren != std::string::npos)
        s.resize(paren);
    const auto colon = s.rfind("::");
    if (colon != std::string::npos)
        s.erase(0, colon + 2);
    return s;
}

// Closes the descriptor on every way out of load(), exceptions included. Descriptor 0 is valid, so
// -1 marks an empty one.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Lives inside load_elf(), so elf_end() runs before the caller's Fd closes the descriptor that
// libelf was given.
struct ElfHandle {
    Elf *elf = nullptr;
    ~ElfHandle()
    {
        if (elf)
            elf_end(elf);
    }
};

// Reads exactly `n` bytes at `offset`; false at the end of the file.
bool read_at(int fd, std::uint64_t offset, std::uint8_t *buf, std::size_t n)
{
    // pread may deliver less than asked, so the loop moves on until all `n` bytes are there. It
    // takes its own offset and leaves the file position alone, so these reads can mix with
    // libelf's use of the descriptor. With `n` 0 it succeeds at once, as an empty file needs.
    while (n > 0) {
        const ssize_t r = pread(fd, buf, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        buf += r;
        n -= static_cast<std::size_t>(r);
        offset += static_cast<std::uint64_t>(r);
    }
    return true;
}

// A text line of hex digits after the record mark: ':' for Intel HEX,
// 'S' and the record type for S-record.
bool record_line(const std::uint8_t *p, std::size_t n, std::size_t digits_from)
{
    std::size_t i = digits_from;
    for (; i < n && std::isxdigit(p[i]); ++i) {
    }
    // Reaching `n` counts as an end too: the longest Intel HEX record has 521 characters and does
    // not fit in the 512-byte head. The test for `n` must come first, as p[n] is outside the
    // buffer.
    const bool ended = i == n || p[i] == '\r' || p[i] == '\n';
    // At least six digits must follow the mark: ":00000001FF" has ten and passes, ":12" falls
    // through to raw.
    return i >= digits_from + 6 && ended;
}

ImageFormat sniff(const std::uint8_t *p, std::size_t n)
{
    // The octal escape ends after three digits; "\x7f" would take the E as another hex digit.
    if (n >= 4 && std::memcmp(p, "\177ELF", 4) == 0)
        return ImageFormat::Elf;
    if (n >= 1 && p[0] == ':' && record_line(p, n, 1))
        return ImageFormat::IntelHex;
    if (n >= 2 && p[0] == 'S' && p[1] >= '0' && p[1] <= '9' && record_line(p, n, 2))
        return ImageFormat::SRecord;
    return ImageFormat::Raw;
}

// A load file's text is at most about three times its data.
constexpr std::uint64_t TEXT_FILE_MAX = 16 * IMAGE_BYTES_MAX;

std::string bytes_text(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

} // namespace

const char *to_string(ImageFormat f)
{
    // There is no default case, so a compiler can warn when a new format lacks its name.
    switch (f) {
    case ImageFormat::Raw: return "raw";
    case ImageFormat::Elf: return "ELF";
    case ImageFormat::IntelHex: return "Intel HEX";
    case ImageFormat::SRecord: return "S-record";
    }
    return "?";
}

ElfImage ElfImage::load(const std::string &path, std::uint32_t raw_base, std::size_t raw_max)
{
    ElfImage img;
    img.path_ = path;
    // Anything but a regular file is refused before it is opened (a socket
    // cannot be, a FIFO would wait for a writer), and once more by what was
    // opened without waiting, in case the name changed in between.
    struct stat st {};
    // A failing stat is passed over here, since open() below then reports the reason.
    if (stat(path.c_str(), &st) == 0)
        require_regular_file(path, st);
    Fd f;
    f.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (f.fd < 0)
        fail(path, std::strerror(errno));
    // Overwrites `st` with the opened file's data, so the kind and size used from here on belong
    // to the descriptor and not to the name.
    if (fstat(f.fd, &st) != 0)
        fail(path, std::strerror(errno));
    require_regular_file(path, st);
    const auto size = static_cast<std::uint64_t>(st.st_size);

    std::uint8_t head[512];
    const std::size_t head_n = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof head));
    if (!read_at(f.fd, 0, head, head_n))
        fail(path, std::strerror(errno ? errno : EIO));
    img.format_ = sniff(head, head_n);
    switch (img.format_) {
    case ImageFormat::Elf:
        load_elf(img, f.fd, size);
        return img;
    case ImageFormat::IntelHex:
    case ImageFormat::SRecord:
        if (size > TEXT_FILE_MAX)
            fail(path, bytes_text(size) + " of " + to_string(img.format_) + " text: more than any image for this device");
        return from_records(path, img.format_, read_load_file(path, img.format_));
    case ImageFormat::Raw: break;
    }
    // The size first: a huge (or sparse) file is refused without reading it.
    if (size > raw_max)
        fail(path, bytes_text(size) + " do not fit into " + hex(raw_base) + "-" + hex(raw_base + raw_max - 1) +
                       " (at most " + std::to_string(raw_max) + " bytes)");
    // Raw bytes carry no separate run address, so both are `raw_base`. An empty file gives one
    // segment without bytes.
    Segment s{raw_base, raw_base, std::vector<std::uint8_t>(static_cast<std::size_t>(size))};
    if (!read_at(f.fd, 0, s.bytes.data(), s.bytes.size()))
        fail(path, "cannot be read whole");
    img.segments_.push_back(std::move(s));
    return img;
}

void ElfImage::load_elf(ElfImage &img, int fd, std::uint64_t file_size)
{
    const std::string &path = img.path_;
    // The tables are checked against the file's size before libelf reads
    // them, so a truncated file says so.
    auto truncated = [&](const std::string &what, std::uint64_t end) {
        // fail() does not return, so code after a call to this lambda can rely on the checked
        // range lying within the file.
        fail(path, "truncated: " + what + " ends at byte " + std::to_string(end) + ", the file has " +
                       bytes_text(file_size));
    };
    Elf32_Ehdr eh {};
    if (file_size < EI_NIDENT)
        truncated("the ELF identification", EI_NIDENT);
    // A file shorter than the 52-byte header is read as far as it goes, so its class and byte
    // order are judged first and only then its length. Fields past the identification are used
    // after the size check below.
    if (!read_at(fd, 0, reinterpret_cast<std::uint8_t *>(&eh), std::min<std::size_t>(sizeof eh, file_size)))
        fail(path, "cannot be read");
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB)
        fail(path, "not a 32-bit little-endian ARM ELF file");
    if (file_size < sizeof eh)
        truncated("the ELF header", sizeof eh);
    if (eh.e_machine != EM_ARM)
        fail(path, "not a 32-bit little-endian ARM ELF file");
    // Computed in 64 bits so that large header values cannot wrap to a small end: offset 52 with 2
    // entries of 32 bytes ends at 116.
    const std::uint64_t ph_end = eh.e_phoff + std::uint64_t(eh.e_phnum) * eh.e_phentsize;
    if (eh.e_phnum != 0 && ph_end > file_size)
        truncated("the program header table", ph_end);
    const std::uint64_t sh_end = eh.e_shoff + std::uint64_t(eh.e_shnum) * eh.e_shentsize;
    if (eh.e_shoff != 0 && sh_end > file_size)
        truncated("the section header table", sh_end);

    // libelf requires this call before elf_begin().
    if (elf_version(EV_CURRENT) == EV_NONE)
        fail_libelf(path);
    ElfHandle h;
    h.elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    if (h.elf == nullptr)
        fail_libelf(path);

    std::size_t phnum = 0;
    if (elf_getphdrnum(h.elf, &phnum) != 0)
        fail_libelf(path);
    std::vector<GElf_Phdr> loads;
    std::uint64_t loaded = 0;
    for (std::size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(h.elf, static_cast<int>(i), &ph) == nullptr)
            fail_libelf(path);
        if (ph.p_type != PT_LOAD)
            continue;
        loads.push_back(ph);
        if (ph.p_filesz == 0)
            continue;
        if (ph.p_offset + ph.p_filesz > file_size)
            truncated("segment " + std::to_string(i) + " (at " + hex(ph.p_paddr) + ")", ph.p_offset + ph.p_filesz);
        // The running total is checked before the segment's buffer is allocated, so an oversized
        // claim costs no memory.
        loaded += ph.p_filesz;
        if (loaded > IMAGE_BYTES_MAX)
            fail(path, "its segments hold more than " + bytes_text(IMAGE_BYTES_MAX) + ", more than the flash");
        // Only the bytes in the file are kept; memory beyond p_filesz, such as .bss, gets no data
        // here.
        Segment s{static_cast<std::uint32_t>(ph.p_paddr), static_cast<std::uint32_t>(ph.p_vaddr),
                  std::vector<std::uint8_t>(static_cast<std::size_t>(ph.p_filesz))};
        if (!read_at(fd, ph.p_offset, s.bytes.data(), s.bytes.size()))
            fail(path, "cannot be read");
        img.segments_.push_back(std::move(s));
    }

    std::size_t shstrndx = 0;
    if (elf_getshdrstrndx(h.elf, &shstrndx) != 0)
        fail_libelf(path);
    // Load addresses of sections follow from the segment that holds them.
    for (Elf_Scn *scn = elf_nextscn(h.elf, nullptr); scn != nullptr; scn = elf_nextscn(h.elf, scn)) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) == nullptr)
            fail_libelf(path);
        // A NOBITS section has a size but takes no room in the file, so its end may lie past the
        // file's end.
        if (sh.sh_type != SHT_NOBITS && sh.sh_offset + sh.sh_size > file_size) {
            const char *n = elf_strptr(h.elf, shstrndx, sh.sh_name);
            truncated(std::string("section ") + (n ? n : "?"), sh.sh_offset + sh.sh_size);
        }
        if ((sh.sh_flags & SHF_ALLOC) != 0 && sh.sh_size != 0) {
            const char *n = elf_strptr(h.elf, shstrndx, sh.sh_name);
            Section sec{n ? n : "", static_cast<std::uint32_t>(sh.sh_addr), static_cast<std::uint32_t>(sh.sh_addr),
                        static_cast<std::uint32_t>(sh.sh_size), sh.sh_type == SHT_PROGBITS};
            for (const GElf_Phdr &ph : loads) {
                if (sh.sh_type != SHT_NOBITS && sh.sh_offset >= ph.p_offset &&
                    sh.sh_offset + sh.sh_size <= ph.p_offset + ph.p_filesz) {
                    // For example, a segment at offset 0x1000 with physical address 0x08000000
                    // holds a section at offset 0x1200: its load address is 0x08000200, even if it
                    // runs in RAM. A section that no segment holds keeps its run address.
                    sec.load_address = static_cast<std::uint32_t>(ph.p_paddr + (sh.sh_offset - ph.p_offset));
                    break;
                }
            }
            img.sections_.push_back(sec);
        }
        if (sh.sh_type != SHT_SYMTAB)
            continue;
        Elf_Data *data = elf_getdata(scn, nullptr);
        if (data == nullptr)
            fail_libelf(path);
        // An entry size of 0 gives no symbols instead of a division by zero.
        const std::size_t count = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
        for (std::size_t i = 0; i < count; ++i) {
            GElf_Sym sym;
            if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr)
                continue;
            const int type = GELF_ST_TYPE(sym.st_info);
            if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE)
                continue;
            if (sym.st_shndx == SHN_UNDEF)
                continue;
            // A symbol table's sh_link is the index of the section with its names, not the
            // section-name table used above.
            const char *n = elf_strptr(h.elf, sh.sh_link, sym.st_name);
            if (n == nullptr || *n == '\0' || *n == '$')
                continue; // mapping symbols ($a, $d) name no object
            img.symbols_.push_back({n, static_cast<std::uint32_t>(sym.st_value),
                                    static_cast<std::uint32_t>(sym.st_size), type == STT_FUNC});
        }
    }
}

ElfImage ElfImage::from_records(const std::string &path, ImageFormat format, std::vector<Record> records)
{
    ElfImage img;
    img.path_ = path;
    img.format_ = format;
    std::uint64_t total = 0;
    for (Record &r : records) {
        total += r.bytes.size();
        if (total > IMAGE_BYTES_MAX)
            fail(path, "line " + std::to_string(r.line) + ": its records hold more than " +
                           bytes_text(IMAGE_BYTES_MAX) + ", more than the flash");
        // Noted before the record is joined to a segment, where its own start address would be
        // lost.
        img.lines_.emplace_back(r.address, r.line);
        // Records that continue the previous one join its segment.
        if (!img.segments_.empty()) {
            Segment &last = img.segments_.back();
            // The 64-bit sum keeps a segment that ends at 0x100000000 from matching a record at
            // address 0. Only the last segment is compared, so records out of address order start
            // new segments.
            if (std::uint64_t(last.load_address) + last.bytes.size() == r.address) {
                last.bytes.insert(last.bytes.end(), r.bytes.begin(), r.bytes.end());
                continue;
            }
        }
        img.segments_.push_back({r.address, r.address, std::move(r.bytes)});
    }
    // origin() searches by address and needs this order. Being stable, the sort leaves records
    // with equal addresses in file order, so the later line is the one reported.
    std::stable_sort(img.lines_.begin(), img.lines_.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    return img;
}

std::string ElfImage::origin(std::uint32_t address) const
{
    if (!lines_.empty()) {
        auto it = std::upper_bound(lines_.begin(), lines_.end(), address,
                                   [](std::uint32_t a, const auto &l) { return a < l.first; });
        // With records starting at 0x00, 0x10 and 0x20, address 0x14 finds 0x20 as the first start
        // above it and reports the line of 0x10. Below the first start there is no record to name.
        return it == lines_.begin() ? "" : "line " + std::to_string(std::prev(it)->second);
    }
    for (const Section &s : sections_)
        if (s.loaded && address >= s.load_address && address - s.load_address < s.size)
            return "section " + s.name;
    return "";
}

std::optional<Symbol> ElfImage::find(std::string_view name) const
{
    // Exact stored names win over demangled ones, so a mangled name can always pick out one
    // overload.
    for (const Symbol &s : symbols_)
        if (s.name == name)
            return s;
    std::optional<Symbol> found;
    for (const Symbol &s : symbols_) {
        if (s.name.rfind("_Z", 0) == 0 && plain_name(s.name) == name) {
            // Several symbols at one address are aliases, not overloads, and do not make the name
            // ambiguous.
            if (found && found->address != s.address)
                return std::nullopt; // overloaded: the plain name is ambiguous
            found = s;
        }
    }
    return found;
}

std::optional<Symbol> ElfImage::at(std::uint32_t address) const
{
    // A sized symbol that holds the address; else the nearest label below it.
    std::optional<Symbol> label;
    for (const Symbol &s : symbols_) {
        // Bit 0 marks Thumb code and is no part of the address: a function stored as 0x08001235
        // with size 0x10 covers 0x08001234 to 0x08001243. Comparing the difference with the size
        // avoids a sum that could wrap.
        const std::uint32_t start = s.address & ~1u;
        if (s.size != 0 && address >= start && address - start < s.size)
            return s;
        // A label is only remembered, as a sized symbol later in the table still takes precedence.
        // Of labels at the same address the first stays.
        if (s.size == 0 && start <= address && (!label || start > (label->address & ~1u)))
            label = s;
    }
    return label;
}

} // namespace kestrel::board
