// kestrel-load's output: progress on stderr, results on stdout; or NDJSON
// events on stdout.
#include "display.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace kestrel::load {

namespace {

using Clock = std::chrono::steady_clock;
// progress() measures against the newest sample at least this old, so a longer window steadies the
// shown rate but makes it slower to follow a change.
constexpr std::chrono::seconds RATE_WINDOW{3}; // progress rates over the last seconds

// Writes by length, so NUL bytes in board output pass through. The flush after each piece keeps
// stdout and stderr in step on a shared terminal and lets a program reading a pipe see each line
// at once.
void put(FILE *f, const std::string &s)
{
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

// Rounds to whole seconds first, so the seconds field cannot show 60: 75.4 gives "1:15". Minutes
// are not split into hours, so 3600 gives "60:00".
std::string clock_text(double seconds)
{
    const long s = std::lround(seconds);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

std::string one_decimal(double v)
{
    char t[32];
    std::snprintf(t, sizeof t, "%.1f", v);
    return t;
}

// Length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t utf8_length(const std::string &text, std::size_t i)
{
    // char may be signed; without the cast a byte such as 0xE2 would compare as negative and match
    // none of the ranges below.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char u = at(i);
    // The lead byte fixes the length. ASCII, continuation bytes, 0xC0, 0xC1 and anything above
    // 0xF4 cannot start a multi-byte sequence and give 0.
    const std::size_t n = u >= 0xC2 && u <= 0xDF ? 2 : u >= 0xE0 && u <= 0xEF ? 3 : u >= 0xF0 && u <= 0xF4 ? 4 : 0;
    // A sequence cut off by the end of the text is refused here, before the loop could read past
    // it.
    if (n == 0 || i + n > text.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((at(i + k) & 0xC0) != 0x80)
            return 0;
    // No overlong forms, surrogates or code points past U+10FFFF.
    const unsigned char second = at(i + 1);
    // The lead bytes with a narrower range for the second byte: E0 9F would encode U+07FF, which
    // fits in two bytes, and ED A0 starts the surrogates at U+D800.
    if ((u == 0xE0 && second < 0xA0) || (u == 0xED && second > 0x9F) || (u == 0xF0 && second < 0x90) ||
        (u == 0xF4 && second > 0x8F))
        return 0;
    return n;
}

// `utf8`: well-formed UTF-8 (file names, the host's messages) passes as it
// is; every other byte above 0x7E becomes its own code point.
std::string quoted(const std::string &text, bool utf8)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        // 0 sends the byte on to the branches below. A malformed sequence is therefore escaped one
        // byte at a time, and the scan picks up again at the very next byte.
        const std::size_t n = utf8 && u >= 0x80 ? utf8_length(text, i) : 0;
        if (n > 0) {
            out.append(text, i, n);
            // The loop's own ++i takes the last step past the sequence.
            i += n - 1;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u >= 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace

std::string json_string(const std::string &text)
{
    return quoted(text, true);
}

std::string json_bytes(const std::string &bytes)
{
    // Board output is bytes, not UTF-8: each byte as its code point.
    return quoted(bytes, false);
}

// Fixed notation, never an exponent. `value` must be finite, since printf would write nan or inf,
// which JSON does not have; callers therefore test a divisor before they compute a rate.
std::string json_number(double value, int decimals)
{
    char t[48];
    std::snprintf(t, sizeof t, "%.*f", decimals, value);
    return t;
}

// Inserts commas from the right, so positions further left stay valid: 1234567 becomes "1234,567",
// then "1,234,567". With a minus sign the loop stops at index 1, so -123456 gives "-123,456" and
// not "-,123,456".
std::string grouped(double value)
{
    std::string digits = std::to_string(std::llround(value));
    for (int i = static_cast<int>(digits.size()) - 3; i > (digits[0] == '-' ? 1 : 0); i -= 3)
        digits.insert(static_cast<std::size_t>(i), ",");
    return digits;
}

// At 115200 baud this is 10472.7 characters a second, of which 1024 in 1030 are payload: about
// 10412 bytes. A `baud` of 0 gives 0, so callers must test for it before dividing by the result.
double line_limit(unsigned baud)
{
    return baud / 11.0 * 1024.0 / 1030.0;
}

// A time of 0 gives a rate of 0 instead of a division by zero, and the share is only computed for
// a nonzero `baud`, for the same reason.
std::string figures(std::size_t bytes, double seconds, unsigned baud)
{
    const double rate = seconds > 0 ? bytes / seconds : 0;
    const std::string share = baud ? ", " + one_decimal(100.0 * rate / line_limit(baud)) + " % of the line" : "";
    return std::to_string(bytes) + " bytes in " + one_decimal(seconds) + " s (" + grouped(rate) + " B/s" + share + ")";
}

// JSON output implies quiet_, which alone keeps redraw_locked() from drawing in that mode. The
// sizes come from the member ports_, as the parameter has been moved from; this relies on ports_
// being declared before lines_ and at_line_start_.
Display::Display(std::vector<std::string> ports, bool quiet, bool json)
    : ports_(std::move(ports)), lines_(ports_.size()), quiet_(quiet || json), json_(json),
      terminal_(isatty(STDERR_FILENO) == 1), at_line_start_(ports_.size(), true)
{
}

std::string Display::prefix(std::size_t i) const
{
    return several() ? ports_[i] + ": " : "";
}

// The caller holds mutex_. An index of ports_.size() stands for no board and leaves the port out.
// Field values are inserted as they are, so they must already be JSON; strings made by
// json_string() have their newlines escaped, which keeps the object on one line. The time counts
// from the Display's construction.
void Display::emit_locked(const std::string &event, std::size_t i, const JsonFields &fields)
{
    std::string s = "{\"event\":" + json_string(event);
    if (i < ports_.size())
        s += ",\"port\":" + json_string(ports_[i]);
    s += ",\"time\":" + json_number(std::chrono::duration<double>(Clock::now() - start_).count());
    for (const auto &[name, value] : fields)
        s += "," + json_string(name) + ":" + value;
    put(stdout, s + "}\n");
}

// Needs mutex_ held and the cursor at the start of the line just below the drawn block. Each round
// goes up one line and erases it, so with drawn_ at 2 the cursor ends where the first progress
// line began, ready for other text.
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

// Draws the lines of all active boards, not just the changed one, because they form one block that
// can only be replaced as a whole. drawn_ is counted up from the 0 that clear_locked() leaves.
void Display::redraw_locked()
{
    if (!terminal_ || quiet_)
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

void Display::phase(std::size_t i, const std::string &name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (json_)
        emit_locked("phase", i, {{"phase", json_string(name)}});
}

void Display::waiting(std::size_t i, double seconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Line &l = lines_[i];
    const std::string text = "Waiting for the bootloader on " + ports_[i] + " (reset the board if it does not answer)...";
    if (json_) {
        if (!l.waiting_shown)
            emit_locked("waiting", i, {{"message", json_string(text)}});
        // Makes the event, or the plain text off a terminal, appear once however often the caller
        // reports. The flag is cleared when progress() starts a fresh Line.
        l.waiting_shown = true;
        return;
    }
    if (quiet_)
        return;
    if (terminal_) {
        // A line of its own that counts the seconds.
        l.active = true;
        l.what = "wait";
        l.text = text + " " + std::to_string(std::lround(seconds)) + " s";
        redraw_locked();
    } else if (!l.waiting_shown) {
        clear_locked();
        put(stderr, prefix(i) + text + "\n");
    }
    l.waiting_shown = true;
}

void Display::progress(std::size_t i, const std::string &what, std::size_t done, std::size_t total)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Line &l = lines_[i];
    const auto now = Clock::now();
    // A new activity, or one restarted after end_progress(), begins with a fresh Line. Otherwise
    // the samples and last_tenth of a flash would spoil the rate and the 10 % steps of the verify
    // after it.
    if (!l.active || l.what != what) {
        l = Line{};
        l.what = what;
        l.active = true;
    }
    // The rate over the last seconds: it follows the line as it is now.
    l.samples.emplace_back(now, done);
    // Drops the front only while its successor is old enough to replace it. With samples at 0, 1,
    // 2, 3 and 4 s the front becomes the one at 1 s. Two samples always stay, so after a stall the
    // rate still spans the gap.
    while (l.samples.size() > 2 && now - l.samples[1].first >= RATE_WINDOW)
        l.samples.pop_front();
    const double span = std::chrono::duration<double>(now - l.samples.front().first).count();
    // A span this short would give wild rates, so 0 stands for "not known yet" and the text below
    // leaves out rate and time left. `done` must not fall within one activity, as the subtraction
    // is unsigned.
    const double rate = span > 0.2 ? (done - l.samples.front().second) / span : 0.0;
    const int percent = total ? static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total)) : 100;
    if (json_) {
        // At most two a second, and the last one.
        if (done == total || now - l.last_event >= std::chrono::milliseconds(500)) {
            l.last_event = now;
            emit_locked("progress", i,
                        {{"phase", json_string(what)}, {"done", std::to_string(done)}, {"total", std::to_string(total)},
                         {"rate", json_number(rate, 0)}});
        }
        return;
    }
    if (quiet_)
        return;
    char text[160];
    std::snprintf(text, sizeof text, "%s %zu/%zu bytes %3d%%", what.c_str(), done, total, percent);
    l.text = text;
    if (rate > 0) {
        l.text += " " + grouped(rate) + " B/s";
        if (done < total)
            l.text += " " + clock_text((total - done) / rate) + " left";
    }
    if (terminal_) {
        // At most ten redraws a second, and always the last one.
        if (done == total || now - last_draw_ >= std::chrono::milliseconds(100))
            redraw_locked();
    } else if (percent / 10 > l.last_tenth) {
        // last_tenth starts at -1, so the first call prints even at 0 %. A jump from 12 to 45 %
        // prints one line, not three.
        l.last_tenth = percent / 10;
        put(stderr, prefix(i) + l.text + "\n");
    }
}

// Does nothing without an active line, so callers may use it whether or not anything was shown.
// The lines of other boards are drawn again.
void Display::end_progress(std::size_t i)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!lines_[i].active)
        return;
    clear_locked();
    lines_[i].active = false;
    redraw_locked();
}

// Not silenced by quiet_. at_line_start_ describes stdout only, so it is read here but left
// unchanged.
void Display::message(std::size_t i, const std::string &text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (json_) {
        emit_locked("message", i, {{"message", json_string(text)}});
        return;
    }
    clear_locked();
    // On a line of its own where stdout and stderr meet, after application
    // output that ended mid-line (stdout keeps the output as it came).
    put(stderr, (at_line_start_[i] ? "" : "\n") + prefix(i) + text + "\n");
    redraw_locked();
}

void Display::result(std::size_t i, const std::string &text, const JsonFields &fields)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (json_) {
        JsonFields all = {{"result", json_string(text)}};
        all.insert(all.end(), fields.begin(), fields.end());
        emit_locked("result", i, all);
        return;
    }
    // Progress on stderr and results on stdout may share a terminal: the block has to go before
    // the text is written and come back beneath it.
    clear_locked();
    put(stdout, (at_line_start_[i] ? "" : "\n") + prefix(i) + text + "\n");
    at_line_start_[i] = true;
    redraw_locked();
}

void Display::passthrough(std::size_t i, const std::string &bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (json_) {
        emit_locked("output", i, {{"text", json_bytes(bytes)}});
        return;
    }
    if (!several()) {
        put(stdout, bytes);
        // An empty chunk changes nothing, and back() on an empty string is undefined.
        if (!bytes.empty())
            at_line_start_[i] = bytes.back() == '\n';
        return;
    }
    // Several boards: each line carries its port.
    std::string out;
    // The flag outlives the call, so a line split over two chunks gets one prefix: "ab\ncd" and
    // then "e\n" from port A come out as "A: ab" and "A: cde".
    for (const char c : bytes) {
        if (at_line_start_[i])
            out += prefix(i);
        out += c;
        at_line_start_[i] = c == '\n';
    }
    put(stdout, out);
}

// Silent in text mode, where summarize() prints the outcome through message() and its table.
void Display::board_end(std::size_t i, int status, const std::string &text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (json_)
        emit_locked("end", i, {{"status", std::to_string(status)}, {"message", json_string(text)}});
}

void Display::exit(int status, const std::string &reason)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (json_)
        emit_locked("exit", ports_.size(), {{"status", std::to_string(status)}, {"reason", json_string(reason)}});
}

void Display::listed(const std::string &port, const std::string &description, const std::string &usb_id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    JsonFields f = {{"port", json_string(port)}, {"description", json_string(description)}};
    if (!usb_id.empty())
        f.emplace_back("usb_id", json_string(usb_id));
    // The index past the last board keeps emit_locked() from adding a port member of its own
    // beside the one in `f`.
    emit_locked("port", ports_.size(), f);
}

} // namespace kestrel::load
