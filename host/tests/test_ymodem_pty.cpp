// lrzsz's rb on the default board's real pty: uploads in a row, each whole,
// none asked for again. rb flushes its input right after each answer, so a
// board that answered before that flush would lose the start of a packet
// there (a socket pair does not show it); the board holds its answer until
// it has seen the flush, however late a busy machine lets rb make it.
#include "menu_session.hpp"
#include "pty_user.hpp"

#include "line.hpp"
#include "serial.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using namespace kestrel::test;
using namespace std::chrono_literals;

// A receiver that flushes its input late after each answer, as rb does when
// the machine is busy, once by 1.5 s: every packet of the firmware must still
// arrive whole, and in turn. The idle ratio is 1, so a board that ran on
// while holding its answer would let the firmware's own timeout (0.19 s) run
// out meanwhile: it gives up, and its failure text comes in place of the next
// packet. When the receiver sends a key instead of its flush, its answer comes
// and the line no longer waits for flushes.
TEST(RbOnAPty, AnAnswerWaitsForThePeersLateFlush)
{
    TempDir dir;
    const ymodem::Bytes image = ymodem::app_pattern(5000, 7);
    BoardOptions options = fast_line();
    options.idle_ratio = 1.0;
    options.flash_path = dir.file("flash.img");
    auto board = menu_board(options, false);
    std::copy(image.begin(), image.end(), board->memory().flash() + APP_ADDR);
    write_status(*board, valid_status(static_cast<std::uint32_t>(image.size())));
    auto pty = std::make_unique<kestrel::board::PtySerial>();
    const std::string port = pty->slave_path();
    board->line().attach(std::move(pty));

    struct Step {
        std::string answer; // what the receiver writes
        std::chrono::milliseconds late; // then, after this long, it flushes its input
        bool flushes;                   // or types a key instead
        std::uint8_t start, block;
    };
    const std::string ack(1, static_cast<char>(ymodem::ACK));
    const Step steps[] = {
        {"C", 400ms, true, ymodem::SOH, 0},       // a new receiver's first request, after a quiet line
        {ack + "C", 400ms, true, ymodem::STX, 1}, // the header's ACK and the request for data
        {ack, 1500ms, true, ymodem::STX, 2},      // a data packet's ACK
        {ack, 400ms, true, ymodem::STX, 3},
        {ack, 400ms, false, ymodem::STX, 4},      // no flush any more
    };
    std::atomic<bool> done{false};
    std::vector<std::string> failures;
    std::thread peer([&] {
        PtyUser user(port);
        user.type("2");
        if (!user.expect(UPLOAD_PROMPT)) {
            failures.push_back("no upload prompt");
        } else {
            std::this_thread::sleep_for(kestrel::board::Line::QUIET + 100ms);
            for (const Step &s : steps) {
                user.type(s.answer);
                std::this_thread::sleep_for(s.late);
                if (s.flushes)
                    user.flush_input();
                else
                    user.type("x");
                const std::string raw = user.take(s.start == ymodem::SOH ? 133 : 1029, 30s);
                ymodem::Packet p;
                if (!ymodem::parse_packet(ymodem::Bytes(raw.begin(), raw.end()), p) || !p.crc_ok ||
                    p.start != s.start || p.block != s.block) {
                    failures.push_back("after " + Line::hex(s.answer) + " block " + std::to_string(s.block) +
                                       " did not arrive whole: " + std::to_string(raw.size()) + " bytes " +
                                       Line::hex(raw.substr(0, 8)));
                    break;
                }
            }
        }
        done = true;
    });
    const auto end = std::chrono::steady_clock::now() + 120s;
    for (std::uint64_t spent = 0; !done && spent < 20'000'000'000ull && std::chrono::steady_clock::now() < end;)
        spent += board->machine().run_for(20'000'000, limits(20'000'000)).instructions;
    peer.join();
    for (const std::string &f : failures)
        ADD_FAILURE() << f;
    EXPECT_FALSE(board->line().peer_flushes());
}

// An upload straight after a download by kestrel-load, as a script does it:
// the loader's flash, then "2" and rb at once. rb reads the upload prompt as
// soon as it starts and asks for the header at once, so its first request
// comes less than QUIET after the "2" and the line has not learned yet that
// this peer flushes. Its flushes come late (by 30 ms, as on a loaded machine;
// by 3 ms; and as they come): the header and every packet must still arrive
// whole, none asked for again. Right after the loader's burst the firmware's
// waits run in real time (a byte timeout of 0.19 s), so a lost packet fails
// the upload instead of costing a retry.
TEST(RbOnAPty, AnUploadRightAfterAFlashArrivesWhole)
{
    TempDir dir;
    ymodem::Bytes image = ymodem::pattern(5 * 1024 + 100, 9);
    const std::uint8_t branch[] = {0xFE, 0xFF, 0xFF, 0xEA}; // b .
    std::copy(branch, branch + 4, image.begin());
    write_file(dir.file("app.bin"), image);
    constexpr int LATE_MS[] = {30, 3, 0};
    // Each round: about 0.5 s emulated for the flash, 1 s for the upload; ten times that.
    const std::string budget = std::to_string(std::size(LATE_MS) * 15ull * kestrel::board::HCLK_HZ);
    BoardProcess board(dir.path(), dir.file("flash.img"), {"--line", "paced", "--max-instructions", budget});
    for (const int late : LATE_MS) {
        SCOPED_TRACE("rb's flushes late by " + std::to_string(late) + " ms");
        std::remove(dir.file("UploadedApplicationImage.bin").c_str());
        Process load(loader({"-q", "-p", board.port(), "flash", dir.file("app.bin")}), dir.path(), "load");
        ASSERT_EQ(load.wait(60s), 0) << load.err() << board.process().err();
        const int fd = open(board.port().c_str(), O_WRONLY | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "2", 1), 1);
        close(fd);
        const std::string env =
            late > 0 ? "LD_PRELOAD='" KESTREL_LATE_FLUSH_LIB "' KESTREL_LATE_FLUSH_MS=" + std::to_string(late) : "";
        const RbRun rb = rb_on(board.port(), dir.path(), "rb", 60s, env);
        ASSERT_EQ(rb.status, 0) << rb.err << board.process().err();
        ASSERT_FALSE(rb.retried) << rb.err;
        ASSERT_EQ(read_bytes(dir.file("UploadedApplicationImage.bin")), image);
    }
}

// 100 uploads in a row on the default board (the paced line, the pacing
// kestrel-board has for a person typing "2" at the menu): every image whole,
// no packet asked for again. rb runs as it comes, and in turn with each flush
// of its input late by 3 ms (as under strace) and by 30 ms (as on a loaded
// two-core machine), so that the race is run whatever the machine's load.
TEST(RbOnAPty, UploadsInARowArriveWhole)
{
    // 100 uploads: 25 in a row on each of four boards that run at once (rb
    // waits 3 s of its own per upload; one board alone would take 5 minutes,
    // and four at once load the machine as CI does).
    constexpr int BOARDS = 4, UPLOADS = 25;
    TempDir dir;
    ymodem::Bytes image = ymodem::pattern(5 * 1024 + 100, 5);
    const std::uint8_t branch[] = {0xFE, 0xFF, 0xFF, 0xEA}; // b .: a first word the board's --app takes
    std::copy(branch, branch + 4, image.begin());
    write_file(dir.file("app.bin"), image);
    // About 1 s of emulated time an upload (0.5 s the line, rb's own 3 s of
    // waits at the idle ratio): the budget allows ten times that.
    const std::string budget = std::to_string(UPLOADS * 10ull * kestrel::board::HCLK_HZ);
    auto uploads = [&](int n) {
        const std::string own = dir.file("board" + std::to_string(n));
        ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
        BoardProcess board(own, own + "/flash.img",
                           {"--line", "paced", "--app", dir.file("app.bin"), "--max-instructions", budget});
        PtyUser user(board.port());
        ASSERT_TRUE(user.expect(PROMPT));
        user.type("\r");
        ASSERT_TRUE(user.expect(MENU));
        constexpr int LATE_MS[] = {0, 3, 30};
        for (int i = 0; i < UPLOADS; ++i) {
            const int late = LATE_MS[(i + n) % 3];
            SCOPED_TRACE("board " + std::to_string(n + 1) + ", upload " + std::to_string(i + 1) +
                         ", rb's flushes late by " + std::to_string(late) + " ms");
            const std::string env =
                late > 0 ? "LD_PRELOAD='" KESTREL_LATE_FLUSH_LIB "' KESTREL_LATE_FLUSH_MS=" + std::to_string(late) : "";
            user.type("2");
            ASSERT_TRUE(user.expect(UPLOAD_PROMPT));
            const RbRun rb = rb_on(board.port(), own, "rb", 60s, env);
            ASSERT_EQ(rb.status, 0) << rb.err << board.process().err();
            ASSERT_FALSE(rb.retried) << rb.err;
            ASSERT_EQ(read_bytes(own + "/UploadedApplicationImage.bin"), image);
            ASSERT_TRUE(user.expect(MENU));
        }
    };
    std::vector<std::thread> boards;
    for (int n = 0; n < BOARDS; ++n)
        boards.emplace_back(uploads, n);
    for (std::thread &t : boards)
        t.join();
}

} // namespace
