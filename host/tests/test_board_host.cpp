// The board's host side: images programmed as a debugger would, the flash
// file that every change reaches at once, a real peer process on the
// descriptor backend, output that keeps flowing while the board waits for
// input, and the pacing that leaves the firmware's view alone and ends an
// idle wait once the host has answered.
#include "harness.hpp"

#include "HL_reg_map.h"
#include "bl_config.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace kestrel::test;
using kestrel::board::ElfImage;
using kestrel::board::LineMode;

TEST(BoardImages, ProgramOnlyTheSectorsTheyTouchAndReachTheFileAtOnce)
{
    TempDir dir;
    BoardOptions o;
    o.flash_path = dir.file("flash.img");
    Board b(o);
    EXPECT_EQ(read_file(o.flash_path), std::string(4u << 20, '\xFF')) << "created erased";
    b.memory().write_memory(0, std::vector<std::uint8_t>(0x80000, 0x00)); // sectors 0 to 9 programmed to 0

    write_file(dir.file("boot.bin"), {1, 2, 3, 4, 5});
    b.images().load_firmware(dir.file("boot.bin"));
    std::string f = read_file(o.flash_path);
    EXPECT_EQ(f.substr(0, 5), "\x01\x02\x03\x04\x05");
    EXPECT_EQ(f.substr(5, 0x20000 - 5), std::string(0x20000 - 5, '\xFF')) << "sectors 0 to 6 erased";
    EXPECT_EQ(f.substr(0x20000, 0x60000), std::string(0x60000, '\0')) << "the rest as stored";

    // An image of 0x20000 bytes from 0x20020 reaches into sector 8 (0x40000).
    b.images().load_app(std::vector<std::uint8_t>(0x20000, 0xA5));
    f = read_file(o.flash_path);
    EXPECT_EQ(f.substr(0x20000, 0x20), std::string(0x20, '\xFF')) << "the status block went with sector 7";
    EXPECT_EQ(f.substr(0x20020, 0x20000), std::string(0x20000, '\xA5'));
    EXPECT_EQ(f.substr(0x40020, 0x20000 - 0x20), std::string(0x20000 - 0x20, '\xFF')) << "rest of sector 8 erased";
    EXPECT_EQ(f.substr(0x60000, 0x20000), std::string(0x20000, '\0')) << "sector 9 untouched";

    write_file(dir.file("big.bin"), std::vector<std::uint8_t>(0x20001, 0));
    EXPECT_THROW(b.images().load_firmware(dir.file("big.bin")), std::runtime_error) << "past sector 6";
    EXPECT_THROW(b.images().load_firmware(dir.file("missing.elf")), std::runtime_error);
}

TEST(BoardImages, AnApplicationElfIsProgrammedByLoadAddressesWithTheStatusBlockOnRequest)
{
    Board b;
    b.images().load_app(require_firmware_file("sample-app.elf"));
    const std::string bin = read_file(require_firmware_file("sample-app.bin"));
    const std::vector<std::uint8_t> app =
        b.memory().read_memory(Images::APP_START, static_cast<std::uint32_t>(bin.size()));
    EXPECT_EQ(std::string(app.begin(), app.end()), bin) << "the same bytes as objcopy's raw image";
    EXPECT_EQ(b.memory().read_u32(Images::APP_STATUS), 0xFFFFFFFFu) << "no status block unless asked";

    b.images().write_status_block(static_cast<std::uint32_t>(bin.size()));
    const std::uint32_t expected[8] = {0x5A5A5A5Au, Images::APP_START, static_cast<std::uint32_t>(bin.size())};
    for (std::uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(b.memory().read_u32(Images::APP_STATUS + 4 * i), expected[i]) << "word " << i;
    EXPECT_THROW(b.images().write_status_block(16), std::runtime_error) << "programmed once after the erase";
}

TEST(BoardImages, ImagesOutsideTheirRegionsAreRefusedNamingTheCause)
{
    TempDir dir;
    write_file(dir.file("empty.bin"), {});
    write_file(dir.file("huge.bin"), std::vector<std::uint8_t>(MemoryMap::FLASH_SIZE - Images::APP_START + 1, 0));
    assemble_elf("b .\n", dir.file("late.elf"), Images::APP_START + 0x20);
    const std::pair<std::string, std::string> apps[] = {
        {require_firmware_file("kestrel.elf"), ": a bootloader image"},
        {dir.file("empty.bin"), ": an empty application image"},
        {dir.file("huge.bin"), ": 4063201 bytes do not fit into the application region (0x00020020-0x003FFFFF, at most 4063200 bytes)"},
        {dir.file("late.elf"), ": nothing is linked at 0x00020020"},
        {dir.path(), " is not a regular file (a directory)"},
    };
    for (const auto &[file, says] : apps) {
        try {
            kestrel::board::application_image(ElfImage::load(file, Images::APP_START));
            ADD_FAILURE() << file << " accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(file + says), std::string::npos) << e.what();
        }
    }
    try {
        Images::bootloader_sectors(ElfImage::load(require_firmware_file("sample-app.elf")));
        ADD_FAILURE() << "the application accepted as a bootloader";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("a segment at 0x00020020 lies outside the bootloader's sectors 0 to 6"),
                  std::string::npos)
            << e.what();
    }

    const std::string vectors = read_file(require_firmware_file("kestrel.bin")).substr(0, 32);
    const std::pair<std::string, bool> tables[] = {
        {vectors, true},                                     // six branches, two loads of the PC from the VIM
        {vectors.substr(0, 31), false},                      // too short
        {vectors.substr(0, 28) + "\x00\x00\xA0\xE1", false}, // mov r0, r0 as the FIQ vector
        {std::string(32, '\xFF'), false},                    // erased
    };
    for (const auto &[bytes, ok] : tables)
        EXPECT_EQ(Images::begins_with_vector_table(std::vector<std::uint8_t>(bytes.begin(), bytes.end())), ok)
            << bytes.size();
}

TEST(BoardImages, AnElfImageIsProgrammedByItsLoadAddresses)
{
    Board b;
    b.images().load_firmware(require_firmware_file("kestrel.elf"));
    const std::string bin = read_file(require_firmware_file("kestrel.bin"));
    const std::vector<std::uint8_t> flash = b.memory().read_memory(0, static_cast<std::uint32_t>(bin.size()));
    EXPECT_EQ(std::string(flash.begin(), flash.end()), bin) << "the same bytes as objcopy's flash image";
    EXPECT_EQ(b.images().address_of("apiLoadStart"), 0x20u);
}

TEST(BoardPeer, ARealProcessOnTheLineAnswersThePrompt)
{
    // cat sends every byte back: the echoed prompt is a key in the window.
    TempDir dir;
    BoardOptions o;
    o.line = LineMode::Paced;
    o.idle_ratio = kestrel::board::DEFAULT_IDLE_RATIO;
    auto b = make_board(o);
    Peer cat({"cat"}, dir.path());
    cat.attach_to(*b);
    const RunResult r =
        b->machine().run_until_pc(b->images().address_of("UpdaterUART"), limits(200'000'000, std::chrono::seconds(60)));
    EXPECT_EQ(r.reason, StopReason::PcReached) << r;
    EXPECT_EQ(b->line().output().find(RUNNING_APP), std::string::npos);
    EXPECT_FALSE(cat.poll()) << "still running";
}

TEST(BoardPeer, OutputKeepsFlowingWhileTheBoardWaitsForInput)
{
    // The peer answers only once it has read all the output, which is more
    // than the socket holds: the wait for its answer must keep sending.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto serial = std::make_unique<kestrel::board::FdSerial>(sv[0], sv[0], true);
    const std::vector<std::uint8_t> out(kestrel::board::FdSerial::MAX_PENDING * 3 / 4, 'o');
    serial->write(out.data(), out.size());
    std::thread peer([fd = sv[1], n = out.size()] {
        std::vector<char> buf(65536);
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = read(fd, buf.data(), buf.size());
            if (r <= 0)
                return;
            got += static_cast<std::size_t>(r);
        }
        [[maybe_unused]] ssize_t w = write(fd, "a", 1);
    });
    const bool answered = serial->can_receive(10'000); // one wait, as long as the backstop
    serial.reset(); // a peer still reading sees the end
    peer.join();
    close(sv[1]);
    EXPECT_TRUE(answered);
}

TEST(BoardPeer, BytesTheFirmwareHasNotTakenStayWithTheHost)
{
    // Sent before the firmware has set up SCI1: the receiver takes nothing
    // until it is on, and then (on the fast line) only what RD holds; the
    // rest waits in the socket, not in the board.
    BoardOptions o;
    o.line = LineMode::Fast;
    auto b = make_board(o);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    b->line().attach(std::make_unique<kestrel::board::FdSerial>(sv[0], sv[0], true));
    const std::string keys(100, 'x');
    ASSERT_EQ(write(sv[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    auto unread = [&] {
        int n = -1;
        EXPECT_EQ(ioctl(sv[0], FIONREAD, &n), 0);
        return n;
    };
    ASSERT_EQ(b->machine().run_until_pc(b->images().address_of("main"), limits(20'000'000)).reason,
              StopReason::PcReached);
    EXPECT_EQ(unread(), 100) << "the receiver is still off";
    ASSERT_EQ(b->line().run_until_output(PROMPT, limits(20'000'000), 0).reason, StopReason::OutputMatched);
    EXPECT_GE(unread(), 98) << "the board took more than the receiver holds";
    close(sv[1]);
}

TEST(BoardPacing, LeavesPollsInstructionsAndRegistersAsTheyAre)
{
    // The same autoboot window, free-running and paced (idle pacing, real
    // time), with and without fast-forward, on a peer that never sends.
    struct Window {
        std::uint64_t polls, instructions, skipped;
        std::vector<std::uint32_t> regs;
    };
    auto window = [](double ratio, bool realtime, bool fast_forward) {
        BoardOptions o;
        o.idle_ratio = ratio;
        o.realtime = realtime;
        o.fast_forward = fast_forward;
        auto b = make_board(o);
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        b->line().attach(std::make_unique<kestrel::board::FdSerial>(sv[0], sv[0], true));
        boot_to_prompt(*b);
        const std::uint64_t polls = b->sci().flag_reads(), start = b->machine().clock().now();
        EXPECT_EQ(b->machine().run_until_pc(APP_START_ADDRESS, limits(400'000'000)).reason, StopReason::PcReached);
        close(sv[1]);
        Window w{b->sci().flag_reads() - polls, b->machine().clock().now() - start, b->fast_forward().skipped_passes(), {}};
        for (unsigned r = 0; r < 16; ++r)
            w.regs.push_back(b->cpu().reg(r));
        w.regs.push_back(b->cpu().cpsr());
        return w;
    };
    const Window plain = window(0, false, false), skipped = window(0, false, true);
    EXPECT_GT(plain.polls, AUTOBOOT_TIMEOUT_POLLS);
    EXPECT_EQ(plain.skipped, 0u);
    EXPECT_GT(skipped.skipped, AUTOBOOT_TIMEOUT_POLLS / 2) << "the window's polls are skipped";
    const struct {
        const char *what;
        Window w;
    } cases[] = {{"fast-forward", skipped}, {"paced 1:1", window(1.0, false, true)},
                 {"real time", window(0, true, true)}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.w.polls, plain.polls) << c.what;
        EXPECT_EQ(c.w.instructions, plain.instructions) << c.what;
        EXPECT_EQ(c.w.regs, plain.regs) << c.what;
    }
}

TEST(BoardPacing, AnAnswerThatCameBeforeAnIdleWaitEndsIt)
{
    // A peer that answers each character at once with a burst: the answer is
    // there when the wait for it begins (flushed and read between slices),
    // and that wait ends at once instead of after its quantum. At this ratio
    // one quantum is 5 s of wall time, so three exchanges that each waited it
    // out would take 15 s.
    struct Responder : kestrel::board::SerialBackend {
        std::string ready;
        bool can_receive(int timeout_ms) override
        {
            if (ready.empty() && timeout_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
            return !ready.empty();
        }
        std::size_t receive(std::uint8_t *buf, std::size_t max) override
        {
            const std::size_t n = std::min(max, ready.size());
            std::copy_n(ready.begin(), n, buf);
            ready.erase(0, n);
            return n;
        }
        void write(const std::uint8_t *, std::size_t n) override { ready.append(8 * n, 'r'); }
        std::string describe() const override { return "responder"; }
    };
    // SCI1 at 115200 8N2; sends "A" and reads 8 characters, four times.
    const std::string source = R"(
    ldr r0, =0xFFF7E400
    mov r1, #1
    str r1, [r0, #0x00]
    ldr r1, =0x03000032
    str r1, [r0, #0x04]
    mov r1, #40
    str r1, [r0, #0x2C]
    mov r1, #7
    str r1, [r0, #0x28]
    mov r1, #6
    str r1, [r0, #0x3C]
    ldr r1, =0x030000B2
    str r1, [r0, #0x04]
    mov r4, #4
exchange:
    mov r1, #'A'
    str r1, [r0, #0x38]
    mov r5, #8
char:
    ldr r2, [r0, #0x1C]
    tst r2, #0x200
    beq char
    ldr r2, [r0, #0x34]
    subs r5, r5, #1
    bne char
    subs r4, r4, #1
    bne exchange
    b .
)";
    BoardOptions o;
    o.line = LineMode::Paced;
    o.idle_ratio = 0.002;
    auto b = board_with(source, o);
    b->line().attach(std::make_unique<Responder>());
    const RunResult r = b->line().run_until_output("AAAA", limits(100'000'000, std::chrono::seconds(60)), 0);
    ASSERT_EQ(r.reason, StopReason::OutputMatched) << r;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(b->pacer().waited()).count(), 5000);
}

// A board on a socket pair (sv[0] its side, sv[1] the host's), booted to the
// prompt unpaced, then paced as `o` says. Null when the socket pair fails.
std::unique_ptr<Board> board_at_the_prompt(const BoardOptions &o, int sv[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return nullptr;
    auto b = make_board(o);
    b->line().attach(std::make_unique<kestrel::board::FdSerial>(sv[0], sv[0], true));
    b->pacer().set_idle_ratio(0);
    boot_to_prompt(*b);
    b->pacer().set_idle_ratio(o.idle_ratio);
    return b;
}

TEST(BoardPacing, AnIdleWaitEndsWhereTheFirmwaresOwnWaitEnds)
{
    // At a slow idle ratio a short wait of the firmware (whether a menu key
    // comes alone: 0x2000 polls, 0.3 ms) lasts its own time at that ratio,
    // not a whole quantum of the pacer (10 ms: 10 s of wall time here).
    BoardOptions o;
    o.idle_ratio = 0.001;
    int sv[2];
    auto b = board_at_the_prompt(o, sv);
    ASSERT_TRUE(b);
    const CallResult c = b->machine().call(b->images().address_of("UART_getChar"), {SCI1_BASE, 0x2000u},
                                           limits(10'000'000, std::chrono::seconds(5)));
    close(sv[1]);
    EXPECT_TRUE(c.ok()) << c.run;
    EXPECT_EQ(c.r0, 0xFFFFFFFFu); // nothing came
}

TEST(BoardPacing, AProgramWaitsWholeForAnAnswerAndAtMostItsTimeForMore)
{
    // A program on the line (it sent a burst): the firmware's byte timeout
    // passes in real time, whole; the longer quiet-line wait at least the
    // program's quiet share of wall time (it then ends at once: the benchmark
    // shows by how much, a test cannot on a machine of any speed). After a short
    // message of the host, a long wait (the sender's 2 s for rb's answer to
    // its EOT) passes whole.
    BoardOptions o;
    o.pacing = kestrel::board::Pacing::ByPeer;
    o.idle_ratio = kestrel::board::DEFAULT_IDLE_RATIO;
    int sv[2];
    auto b = board_at_the_prompt(o, sv);
    ASSERT_TRUE(b);
    using Clock = std::chrono::steady_clock;
    const struct {
        const char *sent; // what the host sends first, taken by the firmware
        std::uint32_t polls;
        double at_least; // wall seconds; 0: the wait's whole emulated time
    } waits[] = {{"0123456789", BYTE_TIMEOUT, 0.0}, {"0123456789", LINE_QUIET_POLLS, 0.045}, {"\x06", 0x3000000u, 0.0}};
    for (const auto &w : waits) {
        const std::string sent = w.sent;
        ASSERT_EQ(write(sv[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const CallResult got = b->machine().call(b->images().address_of("UART_getChar"), {SCI1_BASE, BYTE_TIMEOUT},
                                                     limits(100'000'000));
            ASSERT_TRUE(got.ok()) << got.run;
            ASSERT_EQ(got.r0, static_cast<std::uint8_t>(sent[i]));
        }
        b->pacer().program_burst(); // a program's burst within the last seconds, whatever came last
        const std::uint64_t i0 = b->machine().clock().now();
        const Clock::time_point t0 = Clock::now();
        const CallResult c = b->machine().call(b->images().address_of("UART_getChar"), {SCI1_BASE, w.polls},
                                               limits(1'000'000'000, std::chrono::seconds(60)));
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        ASSERT_TRUE(c.ok()) << c.run;
        EXPECT_EQ(c.r0, 0xFFFFFFFFu); // nothing came
        const double emulated = static_cast<double>(b->machine().clock().now() - i0) / kestrel::board::HCLK_HZ;
        // Real time lets the clock run ahead by one quantum (10 ms) at most.
        const double whole = w.at_least == 0.0 ? emulated - 0.015 : w.at_least;
        EXPECT_GE(wall, whole) << w.polls << " polls, " << emulated << " s emulated";
    }
    close(sv[1]);
}

} // namespace
