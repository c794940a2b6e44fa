// What kestrel-load prints while it works: one progress line per board
// (updated in place on a terminal, every 10 % elsewhere), messages, and the
// figures of a finished transfer.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace kestrel::load {

class Display {
public:
    // `ports` names the boards; a single board's lines carry no port name.
    Display(std::vector<std::string> ports, bool quiet);
    // Progress of board `i`: `what` ("flash", "verify", "dump") and bytes done of total.
    void progress(std::size_t i, const std::string &what, std::size_t done, std::size_t total);
    // Ends board i's progress line (a message or the result follows).
    void end_progress(std::size_t i);
    // A message about board i, on stderr.
    void message(std::size_t i, const std::string &text);
    // A result line on stdout (what scripts read).
    void result(std::size_t i, const std::string &text);
    // Application output of board i, passed through.
    void passthrough(std::size_t i, const std::string &bytes);
    bool several() const { return ports_.size() > 1; }

private:
    struct Line {
        std::string text;
        std::chrono::steady_clock::time_point start;
        std::string what;
        int last_tenth = -1;
        bool active = false;
    };
    void redraw_locked();
    void clear_locked();
    std::string prefix(std::size_t i) const;

    std::mutex mutex_;
    std::vector<std::string> ports_;
    std::vector<Line> lines_;
    bool quiet_;
    bool terminal_;
    std::size_t drawn_ = 0; // progress lines on the screen below the cursor's line
    std::chrono::steady_clock::time_point last_draw_{};
    std::vector<bool> at_line_start_;
};

// "9,640": an integer with thousands separators.
std::string grouped(double value);
// The final figures of a transfer: "16384 bytes in 1.7 s (9,640 B/s)".
std::string figures(std::size_t bytes, double seconds);

} // namespace kestrel::load
