// The pty's symbolic link.
#include "pty_link.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kestrel::board {

namespace {
// Where the symbolic link at `path` points; empty when it is none.
std::string link_target(const std::string &path)
{
    std::vector<char> buf(4096);
    const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}
} // namespace

PtyLink::PtyLink(std::string path, const std::string &target) : path_(std::move(path)), target_(target)
{
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode))
            throw std::runtime_error(path_ + ": exists and is not a symbolic link; not replaced");
        const std::string old = link_target(path_);
        if (access(path_.c_str(), F_OK) == 0) // the old target is still there
            throw std::runtime_error(path_ + " links to " + old + ", which is still there (another board?)");
    }
    // Made beside it and renamed over it, so the name is never missing or half made.
    const std::string made = path_ + ".new-" + std::to_string(getpid());
    unlink(made.c_str());
    if (symlink(target_.c_str(), made.c_str()) != 0 || rename(made.c_str(), path_.c_str()) != 0) {
        const int e = errno;
        unlink(made.c_str());
        throw std::runtime_error(path_ + ": cannot link it to " + target_ + ": " + std::strerror(e));
    }
}

PtyLink::~PtyLink()
{
    if (link_target(path_) == target_)
        unlink(path_.c_str());
}

} // namespace kestrel::board
