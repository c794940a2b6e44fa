// Memory-mapped flash image file.
#include "flash_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kestrel::board {

namespace {
[[noreturn]] void fail(const std::string &path, const char *what)
{
    throw std::runtime_error((path.empty() ? std::string("temporary flash image") : path) + ": " + what + ": " +
                             std::strerror(errno));
}

struct Row {
    std::uint32_t start, length;
};
// Sectors 0..5 16 KiB, 6 32 KiB, 7..9 128 KiB, 10..15 256 KiB (bank 0);
// 16..31 128 KiB (bank 1).
constexpr Row ROWS[] = {{0x000000u, 0x04000u}, {0x004000u, 0x04000u}, {0x008000u, 0x04000u},
                        {0x00C000u, 0x04000u}, {0x010000u, 0x04000u}, {0x014000u, 0x04000u},
                        {0x018000u, 0x08000u}, {0x020000u, 0x20000u}, {0x040000u, 0x20000u},
                        {0x060000u, 0x20000u}, {0x080000u, 0x40000u}, {0x0C0000u, 0x40000u},
                        {0x100000u, 0x40000u}, {0x140000u, 0x40000u}, {0x180000u, 0x40000u},
                        {0x1C0000u, 0x40000u}};
constexpr std::uint32_t BANK1 = 0x200000u, BANK1_SECTOR = 0x20000u;
} // namespace

FlashFile::FlashFile(const std::string &path) : path_(path)
{
    if (path.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrel-flash-XXXXXX";
        fd_ = mkstemp(name.data());
        if (fd_ < 0)
            fail(path_, "cannot create");
        unlink(name.c_str()); // gone with the last descriptor
    } else {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            throw std::runtime_error(path + ": is a directory, not a flash image file");
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0)
            fail(path_, "cannot open");
    }
    // A constructor that throws runs no destructor: close the file first.
    auto give_up = [this](const char *what) {
        const int e = errno;
        close(fd_);
        errno = e;
        fail(path_, what);
    };
    struct stat st {};
    if (fstat(fd_, &st) != 0)
        give_up("cannot stat");
    const bool fresh = st.st_size == 0;
    if (!fresh && st.st_size != static_cast<off_t>(SIZE)) {
        close(fd_);
        throw std::runtime_error(path_ + ": " + std::to_string(st.st_size) + " bytes, not a 4 MiB flash image (" +
                                 std::to_string(SIZE) + " bytes)");
    }
    if (fresh && ftruncate(fd_, SIZE) != 0)
        give_up("cannot size");
    void *p = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED)
        give_up("cannot map");
    data_ = static_cast<std::uint8_t *>(p);
    if (fresh)
        std::memset(data_, 0xFF, SIZE);
}

FlashFile::~FlashFile()
{
    if (data_)
        munmap(data_, SIZE);
    if (fd_ >= 0)
        close(fd_);
}

bool FlashFile::sector_of(std::uint32_t address, std::uint32_t &start, std::uint32_t &length)
{
    if (address >= SIZE)
        return false;
    if (address >= BANK1) {
        start = address & ~(BANK1_SECTOR - 1u);
        length = BANK1_SECTOR;
        return true;
    }
    for (const Row &r : ROWS) {
        if (address >= r.start && address < r.start + r.length) {
            start = r.start;
            length = r.length;
            return true;
        }
    }
    return false;
}

void FlashFile::erase_sectors(std::uint32_t address, std::uint32_t length)
{
    if (length == 0)
        return;
    if (address >= SIZE || length > SIZE - address)
        throw std::out_of_range("flash range beyond 4 MiB");
    std::uint32_t a = address;
    while (a < address + length) {
        std::uint32_t start = 0, len = 0;
        sector_of(a, start, len);
        std::memset(data_ + start, 0xFF, len);
        a = start + len;
    }
}

void FlashFile::program(std::uint32_t address, const std::uint8_t *bytes, std::size_t length)
{
    if (address >= SIZE || length > SIZE - address)
        throw std::out_of_range("flash range beyond 4 MiB");
    erase_sectors(address, static_cast<std::uint32_t>(length));
    std::memcpy(data_ + address, bytes, length);
}

} // namespace kestrel::board
