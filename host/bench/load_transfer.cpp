// kestrel-load beside sb --ymodem -k: the same 256 KiB image flashed over the
// paced line at 115200 baud, in emulated time from the header's ACK to the
// end-of-batch ACK, and as a share of the line's limit for 1024-byte packets.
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
constexpr char REPORT_START[] = "\x06\n\r The";

std::unique_ptr<Board> paced_board()
{
    BoardOptions o;
    o.line = board::LineMode::Paced;
    o.idle_ratio = board::DEFAULT_IDLE_RATIO;
    return make_board(o, false);
}

// Emulated seconds of the transfer: from the header's ACK (and the "C" for
// the data) to the ACK of the end-of-batch header, which the report follows.
double data_phase(Board &b, std::size_t from)
{
    expect(b, "\x06" "C", from, "header acknowledged");
    const std::uint64_t t0 = b.instructions();
    expect(b, REPORT_START, from, "end of the batch");
    const std::uint64_t t1 = b.instructions();
    expect(b, REPORT_END, from, "download report");
    // The match lands when the report's first characters are out: take their time off.
    constexpr double CHAR_TIME = 11.0 / 114329.0;
    return seconds(t1 - t0) - (sizeof REPORT_START - 2) * CHAR_TIME;
}

void figures(bench::Report &report, const std::string &who, double seconds)
{
    report.figure(who + ": emulated transfer", seconds, "s", "header ACK to end-of-batch ACK");
    report.figure(who + ": payload rate", IMAGE_BYTES / seconds, "B/s");
    report.figure(who + ": share of the line limit", 100.0 * IMAGE_BYTES / seconds / LINE_LIMIT, "%",
                  "limit " + std::to_string(static_cast<int>(LINE_LIMIT)) + " B/s for 1024-byte packets");
}

double with_sb(const TempDir &dir)
{
    auto b = paced_board();
    boot_to_prompt(*b);
    b->feed("\r");
    expect(*b, MENU_END, 0, "menu");
    b->feed("1");
    expect(*b, DOWNLOAD_READY, b->output().size(), "download prompt");
    Peer sb({"sb", "--ymodem", "-k", "image.bin"}, dir.path());
    sb.attach_to(*b);
    const double s = data_phase(*b, b->output().size());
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
    auto b = paced_board();
    b->attach_serial(std::move(pty));
    expect(*b, DOWNLOAD_READY, 0, "download prompt");
    const double s = data_phase(*b, b->output().size());
    // The loader ends once the menu is back.
    int status = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            throw std::runtime_error("kestrel-load did not end");
        }
        b->run_for(5'000'000, long_limits());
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
    report.figure("kestrel-load: wall time", loader_wall, "s", "board start to the loader's exit");
    w0 = std::chrono::steady_clock::now();
    const double sb = with_sb(dir);
    const double sb_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    figures(report, "sb --ymodem -k", sb);
    report.figure("sb --ymodem -k: wall time", sb_wall, "s", "board start to sb's exit");
}
