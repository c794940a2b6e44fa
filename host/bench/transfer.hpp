// Shared by the YMODEM transfer benchmarks: the image size, the line's limit,
// a run of the board to a text of its output, and the moments of a transfer
// (the receiver's ACKs, the sender's first data packet and EOT).
#pragma once

#include "bench.hpp"
#include "harness.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrel::bench {

constexpr std::size_t IMAGE_BYTES = 256 * 1024;
constexpr double HCLK = 150e6;
// 1024 payload bytes need 1029 characters and one ACK back, 11 bits each at 114,329 baud.
constexpr double LINE_LIMIT = 1024.0 * (114329.0 / 11.0) / 1030.0;
constexpr char MENU_END[] = "=======================================================\r\n\n";
constexpr char REPORT_END[] = "---------------------------\n\n\n\n\r";

inline const test::Limits &long_limits()
{
    static const test::Limits l = test::limits(200'000'000'000ull, std::chrono::seconds(900));
    return l;
}

// Runs `b` until `text` appears in its output from `from`; throws naming `what`.
inline void expect(test::Board &b, const std::string &text, std::size_t from, const char *what)
{
    const test::RunResult r = b.line().run_until_output(text, long_limits(), from);
    if (r.reason != test::StopReason::OutputMatched)
        throw std::runtime_error(std::string(what) + ": " + board::to_string(r.reason) + " " + r.message);
}

// Writes IMAGE_BYTES of a fixed pseudo-random sequence started from `seed`
// behind a branch to itself to `path`; returns them.
inline std::vector<std::uint8_t> write_image(const std::string &path, std::uint32_t seed)
{
    std::vector<std::uint8_t> image(IMAGE_BYTES);
    std::uint32_t x = seed;
    for (std::uint8_t &c : image) {
        x = x * 1103515245u + 12345u;
        c = static_cast<std::uint8_t>(x >> 16);
    }
    const std::uint8_t branch[] = {0xFE, 0xFF, 0xFF, 0xEA}; // b .: an application's first word, as the loader wants
    std::copy(branch, branch + 4, image.begin());
    test::write_file(path, image);
    return image;
}

inline double seconds(std::uint64_t instructions) { return static_cast<double>(instructions) / HCLK; }
inline double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// `name`: the payload rate of IMAGE_BYTES in `seconds` as a share of the line's limit.
inline void share_figure(Report &report, const std::string &name, double seconds)
{
    const double rate = static_cast<double>(IMAGE_BYTES) / seconds;
    report.figure(name, 100.0 * rate / LINE_LIMIT, "%",
                  std::to_string(static_cast<int>(rate)) + " B/s of the line's " +
                      std::to_string(static_cast<int>(LINE_LIMIT)) + " B/s for 1024-byte packets");
}

// A moment of a transfer on the board: its emulated time, the wall time spent
// in paced waits so far (by kind), and the wall clock.
struct Stamp {
    std::uint64_t instructions = 0;
    // Paced waits: all, those for the host on an idle line, those in the firmware's delays.
    std::chrono::nanoseconds waited{0}, idle{0}, delay{0};
    std::chrono::steady_clock::time_point wall{};
    bool taken = false;

    static Stamp of(test::Board &b)
    {
        const board::Pacer &pacer = b.pacer();
        return {b.machine().clock().now(), pacer.waited(), pacer.waited(board::Pacer::Wait::Idle),
                pacer.waited(board::Pacer::Wait::Delay), std::chrono::steady_clock::now(), true};
    }
    double emulated_since(const Stamp &earlier) const { return seconds(instructions - earlier.instructions); }
    // Wall seconds since `earlier` of waits for the host on an idle line, of
    // the firmware's delays, and of a busy clock held to real time.
    double idle_since(const Stamp &earlier) const { return seconds(idle - earlier.idle); }
    double delay_since(const Stamp &earlier) const { return seconds(delay - earlier.delay); }
    double held_since(const Stamp &earlier) const
    {
        return seconds((waited - idle - delay) - (earlier.waited - earlier.idle - earlier.delay));
    }
    double wall_since(const Stamp &earlier) const
    {
        return std::chrono::duration<double>(wall - earlier.wall).count();
    }
};

// Follows a YMODEM sender's bytes in order: marks the start of the first data
// packet and the EOT behind the last one (bytes inside a packet are data,
// whatever their value).
class SenderFollower {
public:
    enum class Mark { None, FirstData, Eot };
    Mark step(std::uint8_t byte)
    {
        if (left_ > 0) {
            --left_;
            return Mark::None;
        }
        if (byte == 0x01) { // SOH: a 128-byte packet, block number to CRC
            left_ = 132;
        } else if (byte == 0x02) { // STX: a 1024-byte packet
            left_ = 1028;
            if (!data_) {
                data_ = true;
                return Mark::FirstData;
            }
        } else if (byte == 0x04 && !eot_) {
            eot_ = true;
            return Mark::Eot;
        }
        return Mark::None;
    }

private:
    std::size_t left_ = 0;
    bool data_ = false, eot_ = false;
};

// A receiver on the board: stamps its first ACK (the header's) and its latest
// one while on. The firmware sends nothing else but "C" and NAK during a
// download, so once the report is out the latest ACK is the end-of-batch ACK.
struct ReceiverAcks {
    bool on = false;
    Stamp first, last;
};

// Lets `acks` follow the ACKs the board sends, as they leave the TX pin.
inline void follow_acks(test::Board &b, const std::shared_ptr<ReceiverAcks> &acks)
{
    b.line().add_observer([&b, acks](std::uint8_t byte) {
        if (acks->on && byte == 0x06) {
            acks->last = Stamp::of(b);
            if (!acks->first.taken)
                acks->first = acks->last;
        }
        return false;
    });
}

} // namespace kestrel::bench
