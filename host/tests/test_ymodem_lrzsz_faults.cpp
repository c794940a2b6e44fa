// Downloads with the real sb over a faulty line (a relay that changes bytes)
// and files the receiver refuses: a damaged line costs a resend and the
// image arrives exact; a refusal or a cancel ends in the failure text and its
// reason after the sender has stopped, then exactly one menu.
#include "line_faults.hpp"
#include "line_relay.hpp"
#include "menu_session.hpp"

#include <csignal>
#include <unistd.h>

namespace {

using namespace kestrel::test;
using kestrel::board::FlashOpKind;
using ymodem::Bytes;
namespace ym = kestrel::test::ymodem;

constexpr std::size_t FILE_SIZE = 4700; // sb -k: four 1024-byte packets, then five of 128
constexpr int LAST_PACKET = 9;          // index of the last data packet (0: the header)
const std::uint64_t BUDGET = 4'000'000'000ull;

struct LineFault {
    const char *label;
    LineRelay::Edit to_board;
    LineRelay::Edit to_peer;
    std::string replies; // the board's protocol bytes, from its answer to the header on; empty: not checked
};
void PrintTo(const LineFault &c, std::ostream *os) { *os << c.label; }

class LrzszSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    // A board in the menu that has started a download, and sb sending `name`.
    // With `faults`, the line between them is a faulty one (--line-faults).
    void start(const std::string &name, const LineRelay::Edit &to_board = {}, const LineRelay::Edit &to_peer = {},
               kestrel::board::LineMode mode = kestrel::board::LineMode::Paced,
               const kestrel::board::LineFaults *faults = nullptr)
    {
        board_ = menu_board(lrzsz_line(dir_.file("flash.img"), mode), false);
        line_ = std::make_unique<Line>(*board_);
        line_->send("1");
        ASSERT_TRUE(line_->expect(std::string(DOWNLOAD_PROMPT) + "C"));
        sb_ = std::make_unique<Peer>(std::vector<std::string>{"sb", "--ymodem", "-k", name}, dir_.path());
        std::unique_ptr<kestrel::board::SerialBackend> peer = sb_->line();
        if (faults != nullptr) {
            auto faulty = std::make_unique<kestrel::board::FaultyLine>(std::move(peer), *faults);
            faulty_ = faulty.get();
            peer = std::move(faulty);
        }
        board_->line().attach(std::make_unique<LineRelay>(std::move(peer), to_board, to_peer));
        sb_->wait_reading(std::chrono::seconds(60)); // false for an sb that gives up at once
    }
    RunResult run_until(const std::string &want)
    {
        return run_transfer(*board_, *sb_, want, line_->pos(), TRANSFER_SILENCE_POLLS, limits(BUDGET));
    }
    // The failure text and its reason follow the receiver's last protocol
    // bytes, and then one menu and nothing else: no stray byte became a key.
    void expect_refusal(const std::string &reason)
    {
        const std::string tail = download_failure(reason) + MENU;
        const RunResult r = run_until(tail);
        const std::string &seen = board_->line().output();
        ASSERT_EQ(r.reason, StopReason::OutputMatched)
            << r << "\nsb: " << sb_->stderr_text() << "\nboard: " << Line::hex(seen.substr(seen.size() - std::min<std::size_t>(seen.size(), 300)));
        EXPECT_NE(sb_->wait(std::chrono::seconds(30)), 0) << "sb reports the failure";
        board_->machine().run_for(30'000'000);
        const std::string &out = board_->line().output();
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << "nothing after the menu";
        EXPECT_EQ(out.find(INVALID), std::string::npos);
        EXPECT_EQ(board_->line().input_pending(), 0u);
    }

    TempDir dir_;
    std::unique_ptr<Board> board_;
    std::unique_ptr<Line> line_;
    std::unique_ptr<Peer> sb_;
    kestrel::board::FaultyLine *faulty_ = nullptr;
};

class LrzszLineFault : public LrzszSession, public ::testing::WithParamInterface<LineFault> {};

// One fault on the line costs one resend: the image exact, the report as ever.
TEST_P(LrzszLineFault, CostsOneResend)
{
    const Bytes file = ym::pattern(FILE_SIZE, 21);
    write_file(dir_.file("image.bin"), file);
    start("image.bin", GetParam().to_board, GetParam().to_peer);
    const std::string report = download_report("image.bin", FILE_SIZE) + MENU;
    const RunResult r = run_until(report);
    ASSERT_EQ(r.reason, StopReason::OutputMatched) << r << "\nsb: " << sb_->stderr_text();
    std::string replies = board_->line().output().substr(line_->pos());
    replies.resize(replies.size() - report.size());
    replies.erase(0, replies.find_first_not_of('C')); // the "C"s before sb had started
    if (!GetParam().replies.empty()) {
        EXPECT_EQ(Line::hex(replies), Line::hex(GetParam().replies));
    }
    EXPECT_EQ(sb_->wait(std::chrono::seconds(30)), 0) << sb_->stderr_text();
    EXPECT_EQ(board_->memory().read_memory(APP_ADDR, lrzsz_as_sent(file, true).size()), lrzsz_as_sent(file, true));
    EXPECT_EQ(status_block(*board_), valid_status(FILE_SIZE));
    EXPECT_EQ(count_ops(*board_, FlashOpKind::Erase), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Relay, LrzszLineFault,
    ::testing::Values(
        // The last data packet's start byte turned into EOT, once (its resend
        // comes at a later index).
        LineFault{"LastStartByteBecomesEot",
                  PacketCursor([](int index, std::string &, char &start) {
                      if (index == LAST_PACKET) start = ym::EOT;
                  }),
                  {},
                  "\x06" "C" + std::string(8, '\x06') + "C\x06" + "\x06" "C\x06"},
        LineFault{"JunkBeforeAPacket",
                  PacketCursor([](int index, std::string &before, char &) {
                      if (index == 2) before.assign(64, 'j');
                  }),
                  {},
                  "\x06" "C\x06" "C" + std::string(8, '\x06') + "\x06" "C\x06"},
        LineFault{"HeaderAckLost", {},
                  [dropped = false](std::string &chunk) mutable {
                      const std::size_t at = chunk.find('\x06');
                      if (!dropped && at != std::string::npos) {
                          chunk.erase(at, 1);
                          dropped = true;
                      }
                  },
                  "\x06" "C\x06" "C" + std::string(9, '\x06') + "\x06" "C\x06"},
        // Two "C"s reach sb before it has started: it sends its header twice
        // (whether the second arrives whole depends on when, against the erase).
        LineFault{"HeaderSentTwice", {},
                  [doubled = false](std::string &chunk) mutable {
                      if (!doubled && chunk == "C") {
                          chunk = "CC";
                          doubled = true;
                      }
                  },
                  ""}),
    [](const auto &info) { return std::string(info.param.label); });

// A bad adapter on purpose: drops, changes and insertions both ways at a
// moderate rate end in the exact image or in the failure text and its
// reason, never in a report of another image.
class LrzszFaultyLine : public LrzszSession, public ::testing::WithParamInterface<int> {};

TEST_P(LrzszFaultyLine, GivesTheExactImageOrAReportedFailure)
{
    const Bytes file = ym::pattern(FILE_SIZE, 33);
    write_file(dir_.file("image.bin"), file);
    const kestrel::board::LineFaults faults = kestrel::board::parse_line_faults(
        "drop=0.0005,change=0.0005,insert=0.0005,seed=" + std::to_string(GetParam()));
    start("image.bin", {}, {}, kestrel::board::LineMode::Paced, &faults);
    const RunResult r = run_until(MENU);
    ASSERT_EQ(r.reason, StopReason::OutputMatched) << r << "\nsb: " << sb_->stderr_text();
    const std::string out = board_->line().output().substr(line_->pos());
    const auto &in = faulty_->to_board_counts(), &back = faulty_->from_board_counts();
    const std::string made = "faults to the board " + std::to_string(in.dropped + in.changed + in.inserted) +
                             ", to sb " + std::to_string(back.dropped + back.changed + back.inserted);
    const bool reported_ok = out.find(download_report("image.bin", FILE_SIZE)) != std::string::npos;
    const bool failed = out.find("Failed to receive the file!") != std::string::npos;
    EXPECT_NE(reported_ok, failed) << made << "\n" << out;
    if (reported_ok) {
        EXPECT_EQ(board_->memory().read_memory(APP_ADDR, lrzsz_as_sent(file, true).size()), lrzsz_as_sent(file, true))
            << made;
        EXPECT_EQ(status_block(*board_), valid_status(FILE_SIZE)) << made;
    } else {
        EXPECT_NE(status_block(*board_), valid_status(FILE_SIZE)) << made; // nothing claims an image
    }
    RecordProperty("faults", made + (reported_ok ? ", image exact" : ", failure reported"));
}

INSTANTIATE_TEST_SUITE_P(Seeds, LrzszFaultyLine, ::testing::Values(1, 2, 3, 4));

// A file larger than the application region: refused at its header, the
// flash untouched (sb never reads the file's data, so a sparse file serves).
TEST_F(LrzszSession, FileTooLarge)
{
    const std::string path = dir_.file("huge.bin");
    write_file(path, {});
    ASSERT_EQ(truncate(path.c_str(), 4063201), 0);
    start("huge.bin");
    expect_refusal("The file is larger than the application region (4063200 bytes at most).");
    EXPECT_EQ(count_ops(*board_, FlashOpKind::Erase), 0u);
}

// The sample application's ELF file in place of its raw image.
TEST_F(LrzszSession, ElfFileRefused)
{
    write_file(dir_.file("sample-app.elf"), read_bytes(require_firmware_file("sample-app.elf")));
    start("sample-app.elf");
    expect_refusal("The file is an ELF file: send the raw binary image (objcopy -O binary).");
    EXPECT_TRUE(erased(*board_, APP_ADDR, APP_ADDR + 1024)) << "nothing programmed";
}

// Ctrl-C in sb: its cancel sequence (CAN and backspaces) never reaches the
// menu, and the partial image is not started after a reset. On the fast line:
// with no FIFO (the paced line, the device) the cancel, which arrives while
// the last packet is being programmed, is mostly lost, and the receiver ends
// after ten timeouts instead.
TEST_F(LrzszSession, SenderInterrupted)
{
    write_file(dir_.file("big.bin"), ym::pattern(64 * 1024, 22));
    start("big.bin", {}, {}, kestrel::board::LineMode::Fast);
    const RunResult r = run_until(std::string(16, '\x06')); // well into the data
    ASSERT_EQ(r.reason, StopReason::OutputMatched) << r;
    // Once the next packet is arriving, sb has written it whole and waits for
    // its ACK: the interrupt cannot cut the packet.
    const std::uint32_t rd = SCI1_REGS + 0x34u;
    const std::uint64_t taken = board_->memory().accesses(rd).reads;
    while (board_->memory().accesses(rd).reads < taken + 100) {
        ASSERT_EQ(board_->line().run_until_polls(10'000, limits(50'000'000)).reason, StopReason::PollsReached);
    }
    ASSERT_EQ(kill(sb_->pid(), SIGINT), 0);
    expect_refusal("Cancelled by the sender.");
    EXPECT_EQ(status_block(*board_), erased_status());

    board_.reset();
    BoardOptions o = lrzsz_line(dir_.file("flash.img"));
    o.idle_ratio = 0;
    auto again = make_board(o, false);
    const std::string want = std::string(PROMPT) + APP_INCOMPLETE + MENU;
    ASSERT_EQ(again->line().run_until_output(want, limits(400'000'000), 0).reason, StopReason::OutputMatched)
        << Line::hex(again->line().output());
}

// A transfer that cannot succeed ends its test soon after the peer has gone,
// counted in polls, not after a long wall-clock backstop.
TEST_F(LrzszSession, ATransferThatCannotSucceedFailsFast)
{
    start("missing.bin"); // sb finds no file and ends; the receiver keeps asking
    const std::uint64_t polls = board_->sci().flag_reads();
    const RunResult r = run_until(download_report("missing.bin", 1) + MENU);
    EXPECT_EQ(r.reason, StopReason::Budget) << r;
    EXPECT_NE(r.message.find("the peer ended"), std::string::npos) << r.message;
    EXPECT_LT(board_->sci().flag_reads() - polls, 3 * TRANSFER_SILENCE_POLLS);
}

} // namespace
