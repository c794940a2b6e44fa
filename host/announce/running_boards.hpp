// How the virtual boards running on this machine announce themselves, so
// that `kestrel-load ports` lists them: each board on a pty or a Unix socket
// keeps a small file in $XDG_RUNTIME_DIR/kestrel (else /tmp/kestrel-UID)
// naming its port and flash file, removed when it exits. A board that did
// not exit cleanly leaves its file behind; the next listing sees that the
// process is gone (or is another one with the same number) and removes it.
#pragma once

#include <string>
#include <vector>

namespace kestrel::announce {

struct RunningBoard {
    std::string port;  // what -p takes: /dev/pts/N or unix:PATH
    std::string flash; // the flash file; empty for a temporary one
    long pid = 0;
};

// The directory the files live in (not created).
std::string boards_directory();

// Announces this process's board until destroyed. Throws std::runtime_error
// naming the file and the cause when it cannot be written.
class Announcement {
public:
    Announcement(const std::string &port, const std::string &flash);
    ~Announcement();
    Announcement(const Announcement &) = delete;
    Announcement &operator=(const Announcement &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The boards running now, by process number; the files of boards that are
// gone are removed. Throws std::runtime_error when the directory exists but
// cannot be read.
std::vector<RunningBoard> running_boards();

} // namespace kestrel::announce
