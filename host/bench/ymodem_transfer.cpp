// YMODEM transfers of a 256 KiB image with lrzsz over the paced line: the
// download with sb --ymodem -k and the upload with rb --ymodem -y, in
// emulated time (payload rate beside the line's limit) and in wall time.
#include "bench.hpp"
#include "transfer.hpp"

#include <csignal>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kestrel;
using namespace kestrel::test;

namespace {

using namespace kestrel::bench;
constexpr char UPLOAD_DONE[] = "\n\rApplication image has been transmitted successfully \n\n\n\r";
// As expect(), within 150 s of wall time, with what the peer said when it fails.
void expect_from(Board &b, const std::string &text, std::size_t from, const char *what, const Peer &peer)
{
    const RunResult r = b.run_until_output(text, limits(200'000'000'000ull, std::chrono::seconds(150)), from);
    if (r.reason != StopReason::OutputMatched)
        throw std::runtime_error(std::string(what) + ": " + board::to_string(r.reason) + " " + r.message +
                                 "; the peer said: " + peer.stderr_text());
}
double seconds_of(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

} // namespace

// A download with sb and an upload with rb on a board with `o`; figure names
// start with `label`.
static void transfers(kestrel::bench::Report &report, BoardOptions o, const std::string &label)
{
    signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    const std::vector<std::uint8_t> image = write_image(dir.file("image.bin"), 1);

    o.line = board::LineMode::Paced;
    auto b = make_board(o, false);
    boot_to_prompt(*b);
    b->feed("\r");
    expect(*b, MENU_END, 0, "menu");

    // Download: sb starts after the first "C", as a terminal user would.
    b->feed("1");
    std::size_t from = b->output().size();
    expect(*b, "HyperTerminal \n\rC", from, "download prompt");
    {
        Peer sb({"sb", "--ymodem", "-k", "image.bin"}, dir.path());
        const auto w0 = std::chrono::steady_clock::now();
        sb.attach_to(*b);
        const auto waited0 = b->paced_wait();
        from = b->output().size();
        expect(*b, "\x06" "C", from, "header acknowledged");
        const std::uint64_t t0 = b->instructions();
        // The end-of-batch ACK, which the firmware's own wait for a quiet line follows.
        expect_from(*b, "\x06\n\r The", from, "end of the batch", sb);
        const std::uint64_t t1 = b->instructions() - static_cast<std::uint64_t>(4 * HCLK * 11.0 / 114329.0);
        const auto waited1 = b->paced_wait();
        expect_from(*b, REPORT_END, from, "download report", sb);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        if (sb.wait(std::chrono::seconds(30)) != 0)
            throw std::runtime_error("sb failed: " + sb.stderr_text());
        b->attach_serial(nullptr);
        report.figure(label + "download: emulated data phase", seconds(t1 - t0), "s", "header ACK to end-of-batch ACK");
        report.figure(label + "download: payload rate", IMAGE_BYTES / seconds(t1 - t0), "B/s",
                      "line limit " + std::to_string(static_cast<int>(LINE_LIMIT)) + " B/s (1024-byte packets)");
        report.figure(label + "download: share of the line limit", 100.0 * IMAGE_BYTES / seconds(t1 - t0) / LINE_LIMIT, "%");
        report.figure(label + "download: wall time", wall, "s", "sb started to report");
        report.figure(label + "download: of it waiting for sb", seconds_of(waited1 - waited0), "s",
                      "idle pacing until the end-of-batch ACK");
        report.figure(label + "download: of it the firmware's wait for a quiet line", seconds_of(b->paced_wait() - waited1),
                      "s", "end-of-batch ACK to the report");
        report.figure(label + "download: overruns", static_cast<double>(b->overruns()), "");
    }
    expect(*b, MENU_END, from, "menu after the download");

    // Upload: rb starts when the menu waits for its "C".
    b->feed("2");
    from = b->output().size();
    expect(*b, "(press any key to abort)\n\r", from, "upload prompt");
    {
        Peer rb({"rb", "--ymodem", "-y"}, dir.path());
        const auto w0 = std::chrono::steady_clock::now();
        rb.attach_to(*b);
        const auto waited0 = b->paced_wait();
        from = b->output().size();
        expect_from(*b, std::string("\x01\x00\xff", 3), from, "header sent", rb);
        const std::uint64_t t0 = b->instructions();
        expect_from(*b, UPLOAD_DONE, from, "upload report", rb);
        const std::uint64_t t1 = b->instructions();
        const auto rb_status = rb.wait(std::chrono::seconds(60));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        b->attach_serial(nullptr);
        if (rb_status != 0)
            throw std::runtime_error("rb failed: " + rb.stderr_text());
        const std::vector<std::uint8_t> back = read_bytes(dir.file("UploadedApplicationImage.bin"));
        report.figure(label + "upload: emulated transfer", seconds(t1 - t0), "s", "header sent to report");
        report.figure(label + "upload: payload rate", IMAGE_BYTES / seconds(t1 - t0), "B/s",
                      "line limit " + std::to_string(static_cast<int>(LINE_LIMIT)) + " B/s (1024-byte packets)");
        report.figure(label + "upload: share of the line limit", 100.0 * IMAGE_BYTES / seconds(t1 - t0) / LINE_LIMIT, "%");
        report.figure(label + "upload: wall time", wall, "s", "rb started to rb's exit");
        report.figure(label + "upload: of it in paced waits", seconds_of(b->paced_wait() - waited0), "s",
                      "idle: the board waits for rb");
        report.text(label + "upload: file back", back == image ? "identical" : "DIFFERENT");
    }
}

KESTREL_BENCH(ymodem_transfer, "YMODEM with lrzsz: a 256 KiB image over the paced line at 115200 baud")
{
    BoardOptions o;
    o.idle_ratio = board::DEFAULT_IDLE_RATIO;
    transfers(report, o, "");
    // As the board ran before fast-forward: every pass of every polling loop executed.
    o.fast_forward = false;
    transfers(report, o, "every pass executed: ");
}

KESTREL_BENCH(ymodem_realtime, "YMODEM with lrzsz in real time: the 256 KiB image, the emulated clock held to the wall clock")
{
    BoardOptions o;
    o.realtime = true;
    transfers(report, o, "real time: ");
}
