// Image files must be regular files: a FIFO would wait for a writer, a
// device or socket gives no image. One line names the kind.
#pragma once

#include <sys/stat.h>

#include <stdexcept>
#include <string>

namespace kestrel::board {

// Throws "PATH is not a regular file (a FIFO)", and so for the other kinds.
inline void require_regular_file(const std::string &path, const struct stat &st)
{
    if (S_ISREG(st.st_mode))
        return;
    const char *kind = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "of an unknown kind";
    throw std::runtime_error(path + " is not a regular file (" + kind + ")");
}

} // namespace kestrel::board
