// What kestrel-load prints while it works: one progress line per board
// (updated in place on a terminal, every 10 % elsewhere), messages, and the
// figures of a finished transfer; or, with --json, one JSON object per line
// on stdout for each of these.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestrel::load {

// A JSON object's members, in order: name and value already in JSON.
using JsonFields = std::vector<std::pair<std::string, std::string>>;
// A JSON string: UTF-8 text as it is, other bytes escaped.
std::string json_string(const std::string &text);
// A JSON string of raw bytes (the board's output): each byte as U+0000-U+00FF.
std::string json_bytes(const std::string &bytes);
std::string json_number(double value, int decimals = 3);

class Display {
public:
    // `ports` names the boards; a single board's lines carry no port name.
    Display(std::vector<std::string> ports, bool quiet, bool json);

    // Board i enters a phase: connect, menu, header, transfer, report, verify, dump, run.
    void phase(std::size_t i, const std::string &name);
    // No bootloader has answered on board i's port for `seconds`.
    void waiting(std::size_t i, double seconds);
    // Progress of board i: `what` ("flash", "verify", "dump") and bytes done of total.
    void progress(std::size_t i, const std::string &what, std::size_t done, std::size_t total);
    // Ends board i's progress line (a message or the result follows).
    void end_progress(std::size_t i);
    // A message about board i, on stderr.
    void message(std::size_t i, const std::string &text);
    // A result line on stdout (what scripts read), with its figures for --json.
    void result(std::size_t i, const std::string &text, const JsonFields &fields = {});
    // Application output of board i, passed through.
    void passthrough(std::size_t i, const std::string &bytes);
    // The end of board i (its status and one line), and of the whole run.
    void board_end(std::size_t i, int status, const std::string &text);
    void exit(int status, const std::string &reason);
    // A serial port that `ports` lists (--json only).
    void listed(const std::string &port, const std::string &description, const std::string &usb_id);

    bool several() const { return ports_.size() > 1; }
    bool json() const { return json_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Line {
        std::string text;
        std::string what;
        int last_tenth = -1;
        bool active = false;
        std::deque<std::pair<Clock::time_point, std::size_t>> samples; // the last seconds, for the rate
        Clock::time_point last_event{};
        bool waiting_shown = false;
    };
    void redraw_locked();
    void clear_locked();
    void emit_locked(const std::string &event, std::size_t i, const JsonFields &fields);
    std::string prefix(std::size_t i) const;

    std::mutex mutex_;
    std::vector<std::string> ports_;
    std::vector<Line> lines_;
    bool quiet_;
    bool json_;
    bool terminal_;
    std::size_t drawn_ = 0; // progress lines on the screen below the cursor's line
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_draw_{};
    std::vector<bool> at_line_start_;
};

// "9,640": an integer with thousands separators.
std::string grouped(double value);
// The payload bytes a second that YMODEM's 1024-byte packets allow at `baud`
// (8 data bits, 2 stop bits: 11 bits a character; 1029 characters a packet
// and its ACK's one back).
double line_limit(unsigned baud);
// The final figures of a transfer: "16384 bytes in 1.7 s (9,640 B/s, 93.1 % of the line)";
// without the share for a `baud` of 0 (a pty or a socket, which has no line).
std::string figures(std::size_t bytes, double seconds, unsigned baud);

} // namespace kestrel::load
