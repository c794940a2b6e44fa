// ELF and raw image reading with libelf.
#include "elf_image.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace kestrel::board {

namespace {

[[noreturn]] void fail(const std::string &path, const std::string &what)
{
    throw std::runtime_error(path + ": " + what);
}

std::vector<std::uint8_t> read_file(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        fail(path, "is a directory"); // which a stream would read as an empty file
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(path, std::strerror(errno));
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The function name of a demangled C++ symbol, without scope and parameters.
std::string plain_name(const std::string &mangled)
{
    if (mangled.rfind("_Z", 0) != 0)
        return mangled;
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> d(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                              std::free);
    if (status != 0 || !d)
        return mangled;
    std::string s(d.get());
    const auto paren = s.find('(');
    if (paren != std::string::npos)
        s.resize(paren);
    const auto colon = s.rfind("::");
    if (colon != std::string::npos)
        s.erase(0, colon + 2);
    return s;
}

struct ElfHandle {
    int fd = -1;
    Elf *elf = nullptr;
    ~ElfHandle()
    {
        if (elf)
            elf_end(elf);
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

ElfImage ElfImage::load(const std::string &path, std::uint32_t raw_base)
{
    ElfImage img;
    img.path_ = path;
    const std::vector<std::uint8_t> file = read_file(path);
    const bool looks_elf = file.size() >= 4 && std::memcmp(file.data(), "\177ELF", 4) == 0;
    if (!looks_elf) {
        img.segments_.push_back({raw_base, raw_base, file});
        return img;
    }

    if (elf_version(EV_CURRENT) == EV_NONE)
        fail(path, std::string("libelf: ") + elf_errmsg(-1));
    ElfHandle h;
    h.fd = open(path.c_str(), O_RDONLY);
    if (h.fd < 0)
        fail(path, std::strerror(errno));
    h.elf = elf_begin(h.fd, ELF_C_READ, nullptr);
    if (h.elf == nullptr)
        fail(path, std::string("libelf: ") + elf_errmsg(-1));
    GElf_Ehdr eh;
    if (gelf_getehdr(h.elf, &eh) == nullptr)
        fail(path, std::string("libelf: ") + elf_errmsg(-1));
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_machine != EM_ARM || eh.e_ident[EI_DATA] != ELFDATA2LSB)
        fail(path, "not a 32-bit little-endian ARM ELF file");
    img.elf_ = true;

    std::size_t phnum = 0;
    if (elf_getphdrnum(h.elf, &phnum) != 0)
        fail(path, std::string("libelf: ") + elf_errmsg(-1));
    for (std::size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(h.elf, static_cast<int>(i), &ph) == nullptr)
            fail(path, std::string("libelf: ") + elf_errmsg(-1));
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0)
            continue;
        if (ph.p_offset + ph.p_filesz > file.size())
            fail(path, "a segment lies beyond the end of the file");
        Segment s;
        s.load_address = static_cast<std::uint32_t>(ph.p_paddr);
        s.run_address = static_cast<std::uint32_t>(ph.p_vaddr);
        s.bytes.assign(file.begin() + static_cast<long>(ph.p_offset),
                       file.begin() + static_cast<long>(ph.p_offset + ph.p_filesz));
        img.segments_.push_back(std::move(s));
    }

    std::size_t shstrndx = 0;
    if (elf_getshdrstrndx(h.elf, &shstrndx) != 0)
        fail(path, std::string("libelf: ") + elf_errmsg(-1));
    // Load addresses of sections follow from the segment that holds them.
    std::vector<GElf_Phdr> loads;
    for (std::size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(h.elf, static_cast<int>(i), &ph) != nullptr && ph.p_type == PT_LOAD)
            loads.push_back(ph);
    }
    for (Elf_Scn *scn = elf_nextscn(h.elf, nullptr); scn != nullptr; scn = elf_nextscn(h.elf, scn)) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) == nullptr)
            fail(path, std::string("libelf: ") + elf_errmsg(-1));
        if ((sh.sh_flags & SHF_ALLOC) != 0 && sh.sh_size != 0) {
            const char *n = elf_strptr(h.elf, shstrndx, sh.sh_name);
            Section sec{n ? n : "", static_cast<std::uint32_t>(sh.sh_addr), static_cast<std::uint32_t>(sh.sh_addr),
                        static_cast<std::uint32_t>(sh.sh_size), sh.sh_type == SHT_PROGBITS};
            for (const GElf_Phdr &ph : loads) {
                if (sh.sh_type != SHT_NOBITS && sh.sh_offset >= ph.p_offset &&
                    sh.sh_offset + sh.sh_size <= ph.p_offset + ph.p_filesz) {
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
            fail(path, std::string("libelf: ") + elf_errmsg(-1));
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
            const char *n = elf_strptr(h.elf, sh.sh_link, sym.st_name);
            if (n == nullptr || *n == '\0' || *n == '$')
                continue; // mapping symbols ($a, $d) name no object
            img.symbols_.push_back({n, static_cast<std::uint32_t>(sym.st_value),
                                    static_cast<std::uint32_t>(sym.st_size), type == STT_FUNC});
        }
    }
    return img;
}

std::optional<Symbol> ElfImage::find(std::string_view name) const
{
    for (const Symbol &s : symbols_)
        if (s.name == name)
            return s;
    std::optional<Symbol> found;
    for (const Symbol &s : symbols_) {
        if (s.name.rfind("_Z", 0) == 0 && plain_name(s.name) == name) {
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
        const std::uint32_t start = s.address & ~1u;
        if (s.size != 0 && address >= start && address - start < s.size)
            return s;
        if (s.size == 0 && start <= address && (!label || start > (label->address & ~1u)))
            label = s;
    }
    return label;
}

} // namespace kestrel::board
