// kestrel-load beside sb --ymodem -k: the same 256 KiB image flashed over the
// paced line at 115200 baud (library board, idle ratio 0.15), in emulated
// time from the header's ACK to the end-of-batch ACK as a share of the line's
// limit for 1024-byte packets, and in wall time.
#include "bench.hpp"
#include "serial.hpp"
#include "transfer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kestrel;
using namespace kestrel::test;

namespace {

using namespace kestrel::bench;
constexpr char DOWNLOAD_READY[] = "HyperTerminal \n\rC";

std::unique_ptr<Board> paced_board(const std::shared_ptr<ReceiverAcks> &acks)
{
    BoardOptions o;
    o.line = board::LineMode::Paced;
    o.idle_ratio = board::DEFAULT_IDLE_RATIO;
    auto b = make_board(o, false);
    acks->on = true;
    follow_acks(*b, acks);
    return b;
}

// Emulated seconds of the transfer: from the header's ACK to the ACK of the
// end-of-batch header (the firmware's wait for a quiet line and the report follow).
double data_phase(Board &b, const ReceiverAcks &acks, std::size_t from)
{
    expect(b, REPORT_END, from, "download report");
    return acks.last.emulated_since(acks.first);
}

void figures(bench::Report &report, const std::string &who, double seconds)
{
    report.figure(who + ": data phase, emulated", seconds, "s", "the header's ACK to the end-of-batch ACK");
    share_figure(report, who + ": share of the line limit", seconds);
}

double with_sb(const TempDir &dir)
{
    const auto acks = std::make_shared<ReceiverAcks>();
    auto b = paced_board(acks);
    boot_to_prompt(*b);
    b->line().feed("\r");
    expect(*b, MENU_END, 0, "menu");
    b->line().feed("1");
    expect(*b, DOWNLOAD_READY, b->line().output().size(), "download prompt");
    Peer sb({"sb", "--ymodem", "-k", "image.bin"}, dir.path());
    sb.attach_to(*b);
    if (!sb.wait_reading(std::chrono::seconds(60))) // else a late sb finds two "C"s and sends its header twice
        throw std::runtime_error("sb did not start reading its line: " + sb.stderr_text());
    const double s = data_phase(*b, *acks, b->line().output().size());
    if (sb.wait(std::chrono::seconds(60)) != 0)
        throw std::runtime_error("sb failed: " + sb.stderr_text());
    return s;
}

double with_loader(const TempDir &dir)
{
    auto pty = std::make_unique<board::PtySerial>();
    const std::string port = pty->slave_path();
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0)
            _exit(127);
        test::exec_child({KESTREL_LOAD_EXE, "-q", "-p", port, "flash", dir.file("image.bin")});
    }
    pty->wait_for_peer();
    const auto acks = std::make_shared<ReceiverAcks>();
    auto b = paced_board(acks);
    b->line().attach(std::move(pty));
    expect(*b, DOWNLOAD_READY, 0, "download prompt");
    const double s = data_phase(*b, *acks, b->line().output().size());
    // The loader ends once the menu is back.
    int status = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            throw std::runtime_error("kestrel-load did not end");
        }
        b->machine().run_for(5'000'000, long_limits());
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("kestrel-load failed with status " + std::to_string(WEXITSTATUS(status)));
    return s;
}

} // namespace

KESTREL_BENCH(load_transfer, "kestrel-load beside sb --ymodem -k: a 256 KiB image flashed over the paced line")
{
    signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    write_image(dir.file("image.bin"), 3);
    auto w0 = std::chrono::steady_clock::now();
    const double loader = with_loader(dir);
    const double loader_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    figures(report, "kestrel-load", loader);
    report.figure("kestrel-load: wall time", loader_wall, "s", "the loader's start to its exit, the board's boot included");
    w0 = std::chrono::steady_clock::now();
    const double sb = with_sb(dir);
    const double sb_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    figures(report, "sb --ymodem -k", sb);
    report.figure("sb --ymodem -k: wall time", sb_wall, "s", "the board's boot and menu, then sb's start to its exit");
}
