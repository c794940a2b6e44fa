// A fixed name for a pty (as socat's link= gives one): a symbolic link to
// /dev/pts/N that lives as long as the board's pty, so that scripts and
// terminals need not learn a new number at every start.
#pragma once

#include <string>

namespace kestrel::board {

class PtyLink {
public:
    // Links `path` to `target`. A dangling symbolic link (left by a board that
    // was killed) is replaced; anything else at `path`, also a link to a pty
    // that is still there, is refused: std::runtime_error naming the cause.
    PtyLink(std::string path, const std::string &target);
    // Removes the link, unless something else has taken its place since.
    ~PtyLink();
    PtyLink(const PtyLink &) = delete;
    PtyLink &operator=(const PtyLink &) = delete;

private:
    std::string path_;
    std::string target_;
};

} // namespace kestrel::board
