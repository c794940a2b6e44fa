// The faulty line: the parser of its faults text and the fault layer over a backend.
#include "line_faults.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace kestrel::board {

// Makes a serial line unreliable on purpose: the faults text becomes a set of rates, and a layer
// over another backend applies them to the bytes. Both directions share one path: pass() draws a
// byte's faults and queues what is left of it, and ready() decides whether the head of the queue
// may go yet. pump_out() drains output into the inner backend; receive() drains the input that
// can_receive() has queued. Nothing here runs by itself, so a stalled byte moves on only when a
// later call finds its time over.
const char *const LINE_FAULTS_SYNTAX =
    "comma-separated KEY=VALUE: drop=RATE, change=RATE, insert=RATE (per byte: 0.01 or 1%), stall=RATE:MS "
    "(the line passes nothing for MS ms), dir=both|to-board|from-board, seed=N (default 1)";

namespace {

[[noreturn]] void bad(const std::string &item, const std::string &why)
{
    throw std::invalid_argument("'" + item + "': " + why);
}

double parse_rate(const std::string &item, std::string text)
{
    const bool percent = !text.empty() && text.back() == '%';
    if (percent)
        text.pop_back();
    char *end = nullptr;
    errno = 0;
    // Signs are refused before strtod, which would take them. The -1 fails the test below, as do
    // an empty text, an overflow, trailing characters and, because the test is written !(v >= 0),
    // a NaN.
    const double v = text.empty() || text[0] == '-' || text[0] == '+' ? -1 : std::strtod(text.c_str(), &end);
    if (errno != 0 || end == nullptr || *end != '\0' || !(v >= 0))
        bad(item, "a rate is a number from 0 to 1, or a percentage");
    // For "1%" v is 1 and the rate 0.01; "150%" gives 1.5 and is refused.
    const double rate = percent ? v / 100 : v;
    if (rate > 1)
        bad(item, "a rate is at most 1 (100%)");
    return rate;
}

// The digits test comes first because strtoull would accept blanks and a minus sign. A number too
// big for 64 bits shows only in errno, hence the reset before the call.
std::uint64_t parse_count(const std::string &item, const std::string &text, std::uint64_t max)
{
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    errno = 0;
    const unsigned long long v = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
    if (!digits || errno != 0 || v > max)
        bad(item, "expects a whole number from 0 to " + std::to_string(max));
    return v;
}

// splitmix64: a good 64-bit mix of a counter.
std::uint64_t mix(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A uniform number in [0, 1) from 53 bits of `x`.
double unit(std::uint64_t x) { return static_cast<double>(x >> 11) * (1.0 / 9007199254740992.0); }

} // namespace

LineFaults parse_line_faults(const std::string &faults)
{
    LineFaults f;
    if (faults.empty())
        bad(faults, "no fault given");
    std::size_t at = 0;
    // The <= lets the empty item after a trailing comma reach the check for '=' and be refused: in
    // "drop=1," the second round starts at 7, the size of the text. Otherwise `at` ends at size +
    // 1 and the loop stops.
    while (at <= faults.size()) {
        const std::size_t comma = std::min(faults.find(',', at), faults.size());
        const std::string item = faults.substr(at, comma - at);
        at = comma + 1;
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos)
            bad(item, "expects KEY=VALUE");
        const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        if (key == "drop") {
            f.drop = parse_rate(item, value);
        } else if (key == "change") {
            f.change = parse_rate(item, value);
        } else if (key == "insert") {
            f.insert = parse_rate(item, value);
        } else if (key == "stall") {
            const std::size_t colon = value.find(':');
            if (colon == std::string::npos)
                bad(item, "expects stall=RATE:MS");
            f.stall = parse_rate(item, value.substr(0, colon));
            f.stall_ms = static_cast<unsigned>(parse_count(item, value.substr(colon + 1), 60'000));
        } else if (key == "dir") {
            if (value != "both" && value != "to-board" && value != "from-board")
                bad(item, "the direction is both, to-board or from-board");
            f.to_board = value != "from-board";
            f.from_board = value != "to-board";
        } else if (key == "seed") {
            f.seed = parse_count(item, value, ~0ull);
        } else {
            bad(item, "unknown key '" + key + "'");
        }
    }
    return f;
}

FaultyLine::FaultyLine(std::unique_ptr<SerialBackend> inner, const LineFaults &faults)
    : inner_(std::move(inner)), faults_(faults)
{
    to_board_.on = faults.to_board;
    // Both directions share the seed, so each mixes in its own constant to get a different stream.
    to_board_.salt = mix(faults.seed ^ 0x746F2D626F617264ull); // "to-board"
    from_board_.on = faults.from_board;
    from_board_.salt = mix(faults.seed ^ 0x66726F6D2D627264ull); // "from-brd"
}

// Turns one incoming byte into zero, one or two queued ones. `stall` goes to the first byte queued
// and is then cleared, so an inserted byte takes the stall and the real one follows directly.
void FaultyLine::pass(Direction &d, std::uint8_t byte)
{
    ++d.counts.bytes;
    bool stall = d.stall_pending;
    d.stall_pending = false;
    auto put = [&](std::uint8_t b) {
        d.queue.push_back({b, stall});
        stall = false;
    };
    if (!d.on) {
        put(byte);
        return;
    }
    // Five draws for every byte, whatever comes of them: byte i's faults
    // depend on the seed, the direction and i alone.
    const std::uint64_t h = mix(d.salt + d.index++);
    std::uint64_t r[5];
    for (std::uint64_t k = 0; k < 5; ++k)
        r[k] = mix(h + k + 1);
    if (unit(r[0]) < faults_.stall) {
        ++d.counts.stalls;
        stall = true;
    }
    if (unit(r[1]) < faults_.insert) {
        ++d.counts.inserted;
        put(static_cast<std::uint8_t>(r[4] >> 8));
    }
    if (unit(r[2]) < faults_.drop) {
        ++d.counts.dropped;
    } else {
        if (unit(r[3]) < faults_.change) {
            ++d.counts.changed;
            byte ^= static_cast<std::uint8_t>(1 + r[4] % 255); // never the same value
        }
        put(byte);
    }
    d.stall_pending = stall; // nothing went out: the stall comes in front of the next byte
}

bool FaultyLine::ready(Direction &d)
{
    if (d.queue.empty())
        return false;
    const Clock::time_point now = Clock::now();
    // The stall is timed from when its byte is first looked at as the head, not from when it was
    // queued. Clearing the flag keeps later calls from starting it again; the bytes behind wait
    // too.
    if (d.queue.front().stall_before) {
        d.queue.front().stall_before = false;
        d.stalled_until = now + std::chrono::milliseconds(faults_.stall_ms);
    }
    return now >= d.stalled_until;
}

namespace {
// Rounded up: 0.4 ms left gives 1, where rounding down would give 0 and make the caller spin until
// the time came.
int ms_until(std::chrono::steady_clock::time_point t)
{
    const auto left = t - std::chrono::steady_clock::now();
    if (left <= left.zero())
        return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}
} // namespace

void FaultyLine::pump_out()
{
    // Handed on with every pump, so that the inner backend's waits end on this layer's wake
    // descriptor too.
    inner_->set_wake_fd(wake_fd_);
    std::string run;
    while (ready(from_board_)) {
        run.push_back(static_cast<char>(from_board_.queue.front().byte));
        from_board_.queue.pop_front();
    }
    if (!run.empty())
        inner_->write(reinterpret_cast<const std::uint8_t *>(run.data()), run.size());
}

void FaultyLine::write(const std::uint8_t *data, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        pass(from_board_, data[i]);
    pump_out();
}

void FaultyLine::flush()
{
    pump_out();
    inner_->flush();
}

bool FaultyLine::can_receive(int timeout_ms)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        pump_out(); // held output leaves when its stall ends, also while the board waits
        if (ready(to_board_))
            return true;
        int wait = ms_until(deadline);
        // Wakes in time for held output: with 100 ms to the deadline and 20 ms of stall left, wait
        // is 20.
        if (!from_board_.queue.empty())
            wait = std::min(wait, ms_until(from_board_.stalled_until));
        // The inner backend is read only when the queue is empty; during a stall further input
        // stays there.
        if (to_board_.queue.empty()) {
            if (inner_->can_receive(wait)) {
                std::uint8_t buf[256];
                const std::size_t got = inner_->receive(buf, sizeof buf);
                for (std::size_t i = 0; i < got; ++i)
                    pass(to_board_, buf[i]);
                if (got == 0)
                    return false; // the peer has gone
                // The bytes just read may all have been dropped or stalled, so look again before
                // promising input.
                continue;
            }
        } else {
            // Stalled: the bytes are here, the line does not pass them yet.
            wait = std::min(wait, ms_until(to_board_.stalled_until));
            pollfd p{wake_fd_, POLLIN, 0};
            if (poll(&p, wake_fd_ >= 0 ? 1 : 0, wait) > 0)
                return false; // a stop was asked for
        }
        // Tested after the wait, so that even a timeout of 0 gets one look at the inner backend.
        if (Clock::now() >= deadline) {
            pump_out();
            return ready(to_board_);
        }
    }
}

// Takes from the queue alone, so can_receive() has to run first to fill it. It stops short of a
// byte whose stall is still running and returns what came before.
std::size_t FaultyLine::receive(std::uint8_t *buf, std::size_t max)
{
    std::size_t n = 0;
    while (n < max && ready(to_board_)) {
        buf[n++] = to_board_.queue.front().byte;
        to_board_.queue.pop_front();
    }
    return n;
}

bool FaultyLine::wait_for_peer()
{
    inner_->set_wake_fd(wake_fd_);
    return inner_->wait_for_peer();
}

} // namespace kestrel::board
