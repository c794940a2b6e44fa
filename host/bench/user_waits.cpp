// The default board as a user meets it: kestrel-board on a pty (paced line,
// its own pacing), kestrel-load and rb as the peers. Wall times of what the
// user waits for, the board's share of a core while idle and in real time,
// rb's retries on a real pty, and the board's resident memory after much
// output and many uploads.
#include "bench.hpp"
#include "menu_session.hpp"
#include "pty_user.hpp"
#include "transfer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace kestrel;
using namespace kestrel::test;

namespace {

using namespace kestrel::bench;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU seconds the process has used (user and system).
double cpu_seconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory of the process, in MiB.
double rss_mib(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

std::vector<std::uint8_t> image_of(std::size_t size, std::uint32_t seed, const std::string &path)
{
    std::vector<std::uint8_t> image = kestrel::test::ymodem::pattern(size, seed);
    const std::uint8_t branch[] = {0xFE, 0xFF, 0xFF, 0xEA}; // b .
    std::copy(branch, branch + 4, image.begin());
    write_file(path, image);
    return image;
}

// A fresh name for each board's output files: a stale file of an earlier
// board would announce a pty that is gone.
std::string tag()
{
    static int n = 0;
    return "board" + std::to_string(++n);
}

// One kestrel-load command against a fresh default board on `flash`: wall
// time from the loader's start to its exit.
double loader_wall(const TempDir &dir, const std::string &flash, std::vector<std::string> command,
                   std::vector<std::string> board_args = {})
{
    board_args.insert(board_args.begin(), {"--line", "paced"});
    BoardProcess board(dir.path(), flash, board_args, tag());
    command.insert(command.begin(), {KESTREL_LOAD_EXE, "-q", "-p", board.port()});
    const Clock::time_point t0 = Clock::now();
    Process load(command, dir.path(), "load");
    const auto status = load.wait(std::chrono::seconds(300));
    const double s = since(t0);
    if (status != 0)
        throw std::runtime_error("kestrel-load failed: " + load.err() + "; the board said: " + board.process().err());
    return s;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

KESTREL_BENCH(user_waits, "The default board as a user meets it: kestrel-load on its pty, a person's windows, its CPU")
{
    TempDir dir;
    image_of(16 * 1024, 1, dir.file("16k.bin"));
    image_of(IMAGE_BYTES, 2, dir.file("256k.bin"));
    std::vector<double> f16, f256, dump;
    for (int i = 0; i < 3; ++i) {
        f16.push_back(loader_wall(dir, dir.file("f16.img"), {"flash", dir.file("16k.bin")}));
        f256.push_back(loader_wall(dir, dir.file("f256.img"), {"flash", dir.file("256k.bin")}));
        dump.push_back(loader_wall(dir, dir.file("f256.img"), {"dump", "-o", dir.file("back.bin")}));
    }
    report.figure("kestrel-load flash 16 KiB", median(f16), "s", "wall, the loader's start to its exit (median of 3)");
    report.figure("kestrel-load flash 256 KiB", median(f256), "s", "wall (median of 3)");
    report.figure("kestrel-load dump 256 KiB", median(dump), "s", "wall (median of 3)");

    {
        // A person: nobody types, the autoboot window runs out.
        BoardProcess board(dir.path(), dir.file("person.img"),
                           {"--line", "paced", "--app", require_firmware_file("sample-app.bin")}, tag());
        PtyUser user(board.port());
        if (!user.expect(PROMPT))
            throw std::runtime_error("no prompt");
        const Clock::time_point t0 = Clock::now();
        if (!user.expect(RUNNING_APP))
            throw std::runtime_error("no autoboot");
        report.figure("autoboot window for a person", since(t0), "s", "wall, the prompt to the application's start");
        // The sample application returns to the menu; nobody typing: the board's share of a core.
        user.expect(MENU);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double c0 = cpu_seconds(board.process().pid());
        const Clock::time_point w0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        report.figure("idle at the menu", 100.0 * (cpu_seconds(board.process().pid()) - c0) / since(w0), "% of a core",
                      "over 5 s");
    }
    {
        // --realtime: a 64 KiB flash holds the line to the wall clock.
        image_of(64 * 1024, 3, dir.file("64k.bin"));
        BoardProcess board(dir.path(), dir.file("frt.img"), {"--line", "paced", "--realtime"}, tag());
        const Clock::time_point t0 = Clock::now();
        Process load({KESTREL_LOAD_EXE, "-q", "-p", board.port(), "flash", dir.file("64k.bin")}, dir.path(), "load");
        if (load.wait(std::chrono::seconds(300)) != 0)
            throw std::runtime_error("kestrel-load failed in real time: " + load.err());
        const double wall = since(t0);
        report.figure("--realtime flash 64 KiB", wall, "s", "wall");
        report.figure("--realtime: the board's share of a core", 100.0 * cpu_seconds(board.process().pid()) / wall,
                      "% of a core", "start to the loader's exit");
    }
}

KESTREL_BENCH(rb_pty, "rb on the default board's real pty: 100 uploads of 64 KiB in a row")
{
    constexpr int UPLOADS = 100;
    TempDir dir;
    const auto image = image_of(64 * 1024, 4, dir.file("app.bin"));
    // About 7 s of emulated time an upload (6.3 s of them the line, rb's own
    // 3 s of waits at the idle ratio); the default budget of a board process
    // (60e9 instructions) ended the run at upload 58.
    const std::string budget = std::to_string(UPLOADS * 30ull * kestrel::board::HCLK_HZ);
    BoardProcess board(dir.path(), dir.file("flash.img"),
                       {"--line", "paced", "--app", dir.file("app.bin"), "--max-instructions", budget});
    PtyUser user(board.port());
    if (!user.expect(PROMPT))
        throw std::runtime_error("no prompt");
    user.type("\r");
    user.expect(MENU);
    int retried = 0, failed = 0;
    std::vector<double> walls;
    for (int i = 0; i < UPLOADS; ++i) {
        user.type("2");
        if (!user.expect(UPLOAD_PROMPT))
            throw std::runtime_error("no upload prompt");
        const Clock::time_point t0 = Clock::now();
        const RbRun rb = rb_on(board.port(), dir.path(), "rb");
        walls.push_back(since(t0));
        retried += rb.retried ? 1 : 0;
        failed += rb.status != 0 || read_bytes(dir.file("UploadedApplicationImage.bin")) != image ? 1 : 0;
        if (!user.expect(MENU))
            throw std::runtime_error("no menu after upload " + std::to_string(i + 1) + "; the board said: " +
                                     board.process().err());
    }
    report.figure("uploads with a packet asked for again", retried, "", "of " + std::to_string(UPLOADS));
    report.figure("uploads failed or not identical", failed, "", "of " + std::to_string(UPLOADS));
    report.figure("one upload", median(walls), "s",
                  "wall, median; 3 s of it rb's own waits (1 s before its first \"C\", 2 s at the end)");
}

KESTREL_BENCH(board_memory, "The board's resident memory: at the menu, after 100 MiB of output, after 50 uploads of 1 MiB")
{
    TempDir dir;
    // An application that sends 'x' for ever: b start, five vectors, then the loop.
    const std::vector<std::uint32_t> chatty = {0xEA000004u, 0xEAFFFFFEu, 0xEAFFFFFEu, 0xEAFFFFFEu, 0xEAFFFFFEu,
                                               0xEAFFFFFEu, 0xE59F0014u, 0xE3A02078u, 0xE590101Cu, 0xE3110C01u,
                                               0x0AFFFFFCu, 0xE5802038u, 0xEAFFFFFAu, 0xFFF7E400u};
    std::vector<std::uint8_t> app(chatty.size() * 4);
    std::memcpy(app.data(), chatty.data(), app.size());
    write_file(dir.file("chatty.bin"), app);
    {
        BoardProcess board(dir.path(), dir.file("chatty.img"), {"--app", dir.file("chatty.bin")}, tag());
        PtyUser user(board.port());
        user.expect(PROMPT);
        const double start = rss_mib(board.process().pid());
        constexpr std::uint64_t OUTPUT = 100ull << 20;
        std::uint64_t got = 0;
        int fd = open(board.port().c_str(), O_RDONLY | O_NOCTTY);
        std::vector<char> buf(1 << 16);
        while (got < OUTPUT) {
            const ssize_t n = read(fd, buf.data(), buf.size());
            if (n <= 0)
                break;
            got += static_cast<std::uint64_t>(n);
        }
        close(fd);
        report.figure("after boot (fast line)", start, "MiB", "VmRSS");
        report.figure("after 100 MiB of application output", rss_mib(board.process().pid()), "MiB",
                      std::to_string(got >> 20) + " MiB read from the pty");
    }
    image_of(1 << 20, 5, dir.file("1m.bin"));
    BoardProcess board(dir.path(), dir.file("up.img"), {"--app", dir.file("1m.bin")}, tag());
    const double start = rss_mib(board.process().pid());
    for (int i = 0; i < 50; ++i) {
        Process load({KESTREL_LOAD_EXE, "-q", "-p", board.port(), "dump", "-o", dir.file("back.bin")}, dir.path(),
                     "load");
        if (load.wait(std::chrono::seconds(300)) != 0)
            throw std::runtime_error("dump " + std::to_string(i + 1) + " failed: " + load.err());
    }
    report.figure("before the uploads (fast line)", start, "MiB", "VmRSS");
    report.figure("after 50 uploads of 1 MiB", rss_mib(board.process().pid()), "MiB", "kestrel-load dump, each whole");
}
