// Memory-mapped flash image file.
#include "flash_file.hpp"

#include "regular_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrel::board {

namespace {
// Takes the cause from errno, so callers must arrive with errno still as the failed call left it;
// any cleanup in between has to save and restore it.
[[noreturn]] void fail(const std::string &path, const char *what)
{
    throw std::runtime_error((path.empty() ? std::string("temporary flash image") : path) + ": " + what + ": " +
                             std::strerror(errno));
}


// The process that holds the flock on the file `st` describes, from the
// kernel's list of locks ("1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF";
// waiters carry a "->" after the number). Empty when it cannot be found.
std::string lock_holder(const struct stat &st)
{
    char id[64];
    // Builds the key in the kernel's own notation, hex major and minor padded to two digits and a
    // decimal inode: device 8,1 with inode 5678 gives "08:01:5678".
    std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream in(line);
        std::string number, type, mode, access, pid, file;
        in >> number >> type;
        if (type == "->")
            continue; // waiting, not holding
        in >> mode >> access >> pid >> file;
        if (type == "FLOCK" && file == id)
            return pid;
    }
    return {};
}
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
        if (stat(path.c_str(), &st) == 0)
            require_regular_file(path, st); // a FIFO or device holds no flash image
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0)
            fail(path_, "cannot open");
        // One board per flash file: a second one would overwrite what the
        // first has programmed. Taken before anything is written.
        if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            struct stat held {};
            const std::string pid = e == EWOULDBLOCK && fstat(fd_, &held) == 0 ? lock_holder(held) : "";
            close(fd_);
            if (e != EWOULDBLOCK) {
                errno = e;
                fail(path_, "cannot lock");
            }
            throw std::runtime_error(path_ + " is in use by another board (pid " + (pid.empty() ? "unknown" : pid) +
                                     ")");
        }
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
    // Unmapped before the close, which gives up the lock, so no second board can get in while this
    // mapping exists.
    if (data_)
        munmap(data_, SIZE);
    if (fd_ >= 0)
        close(fd_);
}

void FlashFile::erase_sectors(std::uint32_t address, std::uint32_t length)
{
    if (length == 0)
        return;
    // Subtracting avoids a wrapping sum: address 0x10 plus length 0xFFFFFFF8 would come to 8 and
    // look valid.
    if (address >= SIZE || length > SIZE - address)
        throw std::out_of_range("flash range beyond 4 MiB");
    std::uint32_t a = address;
    // Goes from sector to sector, erasing each whole: 0x1FFF0 with length 0x20 clears the sector
    // at 0x18000, moves to 0x20000, clears that one and stops at 0x40000. The lookup cannot give
    // nullptr, as the range is checked and the sectors have no gaps.
    while (a < address + length) {
        const FlashSector &s = *flash_sector_at(a);
        std::memset(data_ + s.start, 0xFF, s.length);
        a = s.start + s.length;
    }
}

// Other bytes in the touched sectors end up 0xFF; only the given range is filled again.
void FlashFile::program(std::uint32_t address, const std::uint8_t *bytes, std::size_t length)
{
    // Checked before the cast below, which would cut a 64-bit length to its low 32 bits.
    if (address >= SIZE || length > SIZE - address)
        throw std::out_of_range("flash range beyond 4 MiB");
    erase_sectors(address, static_cast<std::uint32_t>(length));
    std::memcpy(data_ + address, bytes, length);
}

} // namespace kestrel::board
