// kestrel-load's output: progress on stderr, results on stdout.
#include "display.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace kestrel::load {

namespace {

using Clock = std::chrono::steady_clock;

void put(FILE *f, const std::string &s)
{
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

std::string clock_text(double seconds)
{
    const long s = std::lround(seconds);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

} // namespace

std::string grouped(double value)
{
    std::string digits = std::to_string(std::llround(value));
    for (int i = static_cast<int>(digits.size()) - 3; i > (digits[0] == '-' ? 1 : 0); i -= 3)
        digits.insert(static_cast<std::size_t>(i), ",");
    return digits;
}

std::string figures(std::size_t bytes, double seconds)
{
    char t[32];
    std::snprintf(t, sizeof t, "%.1f", seconds);
    return std::to_string(bytes) + " bytes in " + t + " s (" + grouped(seconds > 0 ? bytes / seconds : 0) + " B/s)";
}

Display::Display(std::vector<std::string> ports, bool quiet)
    : ports_(std::move(ports)), lines_(ports_.size()), quiet_(quiet), terminal_(isatty(STDERR_FILENO) == 1),
      at_line_start_(ports_.size(), true)
{
}

std::string Display::prefix(std::size_t i) const
{
    return several() ? ports_[i] + ": " : "";
}

void Display::clear_locked()
{
    // Back to the first progress line, clearing each.
    if (!terminal_ || drawn_ == 0)
        return;
    std::string s;
    for (std::size_t k = 0; k < drawn_; ++k)
        s += "\x1b[1A\r\x1b[2K";
    put(stderr, s);
    drawn_ = 0;
}

void Display::redraw_locked()
{
    if (!terminal_)
        return;
    clear_locked();
    std::string s;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].active) {
            s += prefix(i) + lines_[i].text + "\n";
            ++drawn_;
        }
    }
    put(stderr, s);
    last_draw_ = Clock::now();
}

void Display::progress(std::size_t i, const std::string &what, std::size_t done, std::size_t total)
{
    if (quiet_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    Line &l = lines_[i];
    const auto now = Clock::now();
    if (!l.active || l.what != what) {
        l = Line{};
        l.what = what;
        l.start = now;
        l.active = true;
    }
    const double elapsed = std::chrono::duration<double>(now - l.start).count();
    // Too early for a rate, except at the end of a short transfer.
    const double rate = elapsed > 0.05 || (done == total && elapsed > 0) ? done / elapsed : 0.0;
    const int percent = total ? static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total)) : 100;
    char text[160];
    std::snprintf(text, sizeof text, "%s %zu/%zu bytes %3d%% %s B/s", what.c_str(), done, total, percent,
                  grouped(rate).c_str());
    l.text = text;
    if (rate > 0 && done < total)
        l.text += " " + clock_text((total - done) / rate) + " left";
    if (terminal_) {
        // At most ten redraws a second, and always the last one.
        if (done == total || now - last_draw_ >= std::chrono::milliseconds(100))
            redraw_locked();
    } else if (percent / 10 > l.last_tenth) {
        l.last_tenth = percent / 10;
        put(stderr, prefix(i) + l.text + "\n");
    }
}

void Display::end_progress(std::size_t i)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!lines_[i].active)
        return;
    clear_locked();
    lines_[i].active = false;
    redraw_locked();
}

void Display::message(std::size_t i, const std::string &text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    clear_locked();
    put(stderr, prefix(i) + text + "\n");
    redraw_locked();
}

void Display::result(std::size_t i, const std::string &text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    clear_locked();
    put(stdout, prefix(i) + text + "\n");
    redraw_locked();
}

void Display::passthrough(std::size_t i, const std::string &bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!several()) {
        put(stdout, bytes);
        return;
    }
    // Several boards: each line carries its port.
    std::string out;
    for (const char c : bytes) {
        if (at_line_start_[i])
            out += prefix(i);
        out += c;
        at_line_start_[i] = c == '\n';
    }
    put(stdout, out);
}

} // namespace kestrel::load
