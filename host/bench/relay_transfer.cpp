// The yardstick for the board in real time: sb sending the 256 KiB image
// straight to rb through a relay that paces each direction as the line does
// (one character per frame time at 114,329 baud, 11 bits), in wall time.
#include "bench.hpp"
#include "transfer.hpp"

#include <csignal>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace kestrel;
using namespace kestrel::test;

namespace {

using namespace kestrel::bench;
using Clock = std::chrono::steady_clock;

const Clock::duration FRAME =
    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(11.0 / 114329.0));

// One direction of the line: bytes leave one frame time after each other.
struct Direction {
    Direction(board::SerialBackend &f, board::SerialBackend &t) : from(f), to(t) {}
    board::SerialBackend &from, &to;
    std::deque<std::pair<Clock::time_point, std::uint8_t>> queue;
    Clock::time_point free{};

    void take(Clock::time_point now)
    {
        std::uint8_t buf[4096];
        while (from.can_receive(0)) {
            const std::size_t n = from.receive(buf, sizeof buf);
            if (n == 0)
                break;
            for (std::size_t i = 0; i < n; ++i) {
                free = std::max(free, now) + FRAME;
                queue.emplace_back(free, buf[i]);
            }
        }
    }
    // Hands on what is due; calls `seen` for each byte.
    template <class Seen> void give(Clock::time_point now, Seen seen)
    {
        std::vector<std::uint8_t> out;
        while (!queue.empty() && queue.front().first <= now) {
            out.push_back(queue.front().second);
            seen(queue.front().second, queue.front().first);
            queue.pop_front();
        }
        if (!out.empty())
            to.write(out.data(), out.size());
        to.flush();
    }
};

} // namespace

KESTREL_BENCH(relay_transfer, "sb to rb through a relay paced like the line: the 256 KiB image in wall time")
{
    signal(SIGPIPE, SIG_IGN);
    TempDir send_dir, receive_dir;
    const std::vector<std::uint8_t> image = write_image(send_dir.file("image.bin"), 1);

    Peer rb({"rb", "--ymodem", "-y"}, receive_dir.path());
    Peer sb({"sb", "--ymodem", "-k", "image.bin"}, send_dir.path());
    auto rb_line = rb.line(), sb_line = sb.line();
    Direction to_rb{*sb_line, *rb_line}, to_sb{*rb_line, *sb_line};

    const Clock::time_point start = Clock::now();
    // The data phase: the first STX that reaches rb to the EOT after the last packet.
    std::optional<Clock::time_point> first_data, eot;
    SenderFollower sender;
    auto follow = [&](std::uint8_t b, Clock::time_point at) {
        switch (sender.step(b)) {
        case SenderFollower::Mark::FirstData: first_data = at; break;
        case SenderFollower::Mark::Eot: eot = at; break;
        case SenderFollower::Mark::None: break;
        }
    };
    while (!(sb.poll() && rb.poll())) {
        const Clock::time_point now = Clock::now();
        if (now - start > std::chrono::seconds(120))
            throw std::runtime_error("the relay transfer did not end within 120 s; rb said: " + rb.stderr_text());
        to_rb.take(now);
        to_sb.take(now);
        to_rb.give(now, follow);
        to_sb.give(now, [](std::uint8_t, Clock::time_point) {});
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (*sb.poll() != 0 || *rb.poll() != 0)
        throw std::runtime_error("sb or rb failed: " + sb.stderr_text() + " / " + rb.stderr_text());
    const std::vector<std::uint8_t> back = read_bytes(receive_dir.file("image.bin"));
    if (!first_data || !eot)
        throw std::runtime_error("no data phase seen");
    const double data = std::chrono::duration<double>(*eot - *first_data).count();
    report.figure("sb to rb: data phase, wall", data, "s", "the first data packet to the EOT, as rb gets them");
    share_figure(report, "sb to rb: share of the line limit", data);
    report.figure("sb to rb: wall time", wall, "s", "both started to both ended");
    report.text("sb to rb: file", back == image ? "identical" : "DIFFERENT");
}
