// YMODEM transfers of a 256 KiB image with lrzsz over the paced line: the
// download with sb --ymodem -k and the upload with rb --ymodem -y. The data
// phase in emulated time against the line's limit; the wall time split into
// the board's paced waits (on an idle line for the peer, the firmware's own
// delays and wait for a quiet line, a busy clock held to real time) and the
// rest (emulation), which add up to it.
#include "bench.hpp"
#include "transfer.hpp"

#include <csignal>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kestrel;
using namespace kestrel::test;

namespace {

using namespace kestrel::bench;
constexpr char UPLOAD_DONE[] = "\n\rApplication image has been transmitted successfully \n\n\n\r";
// As expect(), within a wall-time backstop that even a run with every pass
// executed on a loaded machine stays well inside, with what the peer said
// when it fails.
void expect_from(Board &b, const std::string &text, std::size_t from, const char *what, const Peer &peer)
{
    const RunResult r = b.line().run_until_output(text, limits(200'000'000'000ull, std::chrono::seconds(400)), from);
    if (r.reason != StopReason::OutputMatched)
        throw std::runtime_error(std::string(what) + ": " + board::to_string(r.reason) + " " + r.message +
                                 "; the peer said: " + peer.stderr_text());
}

// The peer is blocked reading its line before the board runs on: one that
// started late would find several "C"s queued and answer each.
void wait_reading(Peer &peer)
{
    if (!peer.wait_reading(std::chrono::seconds(60)))
        throw std::runtime_error("the peer did not start reading its line: " + peer.stderr_text());
}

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
    const auto acks = std::make_shared<ReceiverAcks>();
    follow_acks(*b, acks);
    boot_to_prompt(*b);
    b->line().feed("\r");
    expect(*b, MENU_END, 0, "menu");

    // Download: sb starts after the first "C", as a terminal user would.
    b->line().feed("1");
    std::size_t from = b->line().output().size();
    expect(*b, "HyperTerminal \n\rC", from, "download prompt");
    {
        Peer sb({"sb", "--ymodem", "-k", "image.bin"}, dir.path());
        sb.attach_to(*b);
        wait_reading(sb);
        const Stamp start = Stamp::of(*b);
        acks->on = true;
        from = b->line().output().size();
        expect_from(*b, REPORT_END, from, "download report", sb);
        const Stamp end = Stamp::of(*b);
        acks->on = false;
        if (sb.wait(std::chrono::seconds(30)) != 0)
            throw std::runtime_error("sb failed: " + sb.stderr_text());
        b->line().attach(nullptr);
        const Stamp &header = acks->first, &batch_end = acks->last;
        const double data = batch_end.emulated_since(header);
        const double wall = end.wall_since(start);
        const double for_sb = batch_end.idle_since(start), quiet = end.idle_since(batch_end),
                     delays = end.delay_since(start), held = end.held_since(start);
        report.figure(label + "download: data phase, emulated", data, "s", "the header's ACK to the end-of-batch ACK");
        share_figure(report, label + "download: share of the line limit", data);
        report.figure(label + "download: wall time", wall, "s", "sb reading its line to the report");
        report.figure(label + "download: of it idle, waiting for sb", for_sb, "s", "wall, paced: up to the end-of-batch ACK");
        report.figure(label + "download: of it the firmware's delays", delays, "s", "wall, paced: its pause after the header");
        report.figure(label + "download: of it the firmware's wait for a quiet line", quiet, "s",
                      "wall, paced: idle from the end-of-batch ACK to the report");
        if (o.realtime)
            report.figure(label + "download: of it busy, held to real time", held, "s", "wall");
        report.figure(label + "download: of it the rest (emulating)", wall - for_sb - delays - quiet - held, "s", "wall");
        report.figure(label + "download: overruns", static_cast<double>(b->sci().overruns()), "", "characters lost");
    }
    expect(*b, MENU_END, from, "menu after the download");

    // Upload: rb starts when the menu waits for its "C".
    b->line().feed("2");
    from = b->line().output().size();
    expect(*b, "(press any key to abort)\n\r", from, "upload prompt");
    {
        Peer rb({"rb", "--ymodem", "-y"}, dir.path());
        rb.attach_to(*b);
        wait_reading(rb);
        const Stamp start = Stamp::of(*b);
        // The board's sender, byte by byte: its first data packet and its EOT.
        auto sender = std::make_shared<SenderFollower>();
        auto data_start = std::make_shared<Stamp>(), eot = std::make_shared<Stamp>();
        Board &board = *b;
        b->line().add_observer([&board, sender, data_start, eot](std::uint8_t byte) {
            switch (sender->step(byte)) {
            case SenderFollower::Mark::FirstData: *data_start = Stamp::of(board); break;
            case SenderFollower::Mark::Eot: *eot = Stamp::of(board); break;
            case SenderFollower::Mark::None: break;
            }
            return false;
        });
        from = b->line().output().size();
        expect_from(*b, UPLOAD_DONE, from, "upload report", rb);
        const auto rb_status = rb.wait(std::chrono::seconds(60));
        const Stamp end = Stamp::of(*b);
        b->line().attach(nullptr);
        if (rb_status != 0)
            throw std::runtime_error("rb failed: " + rb.stderr_text());
        if (!data_start->taken || !eot->taken)
            throw std::runtime_error("no data packet or no EOT seen");
        const std::vector<std::uint8_t> back = read_bytes(dir.file("UploadedApplicationImage.bin"));
        const double data = eot->emulated_since(*data_start);
        const double wall = end.wall_since(start);
        const double before = data_start->idle_since(start), during = eot->idle_since(*data_start),
                     after = end.idle_since(*eot), delays = end.delay_since(start), held = end.held_since(start);
        report.figure(label + "upload: data phase, emulated", data, "s", "the first data packet to the EOT");
        share_figure(report, label + "upload: share of the line limit", data);
        report.figure(label + "upload: wall time", wall, "s", "rb reading its line to rb's exit");
        report.figure(label + "upload: of it idle, waiting for rb before the data", before, "s",
                      "wall, paced: rb's first \"C\" (it reads for 1 s first), the header");
        report.figure(label + "upload: of it idle, waiting for rb in the data phase", during, "s", "wall, paced");
        report.figure(label + "upload: of it idle, waiting for rb after the EOT", after, "s",
                      "wall, paced: rb's answers to the EOT and to the end of the batch");
        if (delays > 0) // the sender has none today
            report.figure(label + "upload: of it the firmware's delays", delays, "s", "wall, paced");
        if (o.realtime)
            report.figure(label + "upload: of it busy, held to real time", held, "s", "wall");
        report.figure(label + "upload: of it the rest (emulating)", wall - before - during - after - delays - held, "s",
                      "wall");
        report.text(label + "upload: file back", back == image ? "identical" : "DIFFERENT");
    }
}

KESTREL_BENCH(ymodem_transfer, "YMODEM with lrzsz: a 256 KiB image over the paced line at 115200 baud, idle ratio 0.15")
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
