// kestrel-load against a board run by the test itself on a pty, so the test
// decides when the board starts, can change its flash between the download
// and the read-back, and can damage the line between the two.
#include "line_relay.hpp"
#include "load_support.hpp"

#include "serial.hpp"

namespace {

using namespace kestrel::test;
using namespace std::chrono_literals;
using ymodem::Bytes;

BoardOptions on_pty(const std::string &flash)
{
    BoardOptions o;
    o.line = kestrel::board::LineMode::Fast;
    o.idle_ratio = kestrel::board::DEFAULT_IDLE_RATIO; // wall time for the loader to answer; the firmware sees the same polls
    o.flash_path = flash;
    return o;
}

// Runs `board` until `load` has ended (or the budget is spent); its exit status.
std::optional<int> run_until_exit(Board &board, Process &load, std::uint64_t budget = 40'000'000'000ull)
{
    const auto end = std::chrono::steady_clock::now() + 300s;
    for (std::uint64_t spent = 0; spent < budget && std::chrono::steady_clock::now() < end;) {
        if (load.poll())
            return load.poll();
        const RunResult r = board.machine().run_for(50'000'000, limits(50'000'000));
        if (r.reason != StopReason::Done && r.reason != StopReason::Budget) {
            ADD_FAILURE() << "board stopped: " << r;
            break;
        }
        spent += r.instructions;
    }
    return load.wait(30s);
}

TEST(LoadBoard, StartedBeforeTheBoardItAnswersThePrompt)
{
    TempDir dir;
    auto pty = std::make_unique<kestrel::board::PtySerial>();
    Process load(loader({"-p", pty->slave_path(), "version"}), dir.path(), "load");
    ASSERT_TRUE(pty->wait_for_peer());
    auto board = make_board(on_pty(dir.file("flash.img")), true);
    board->line().attach(std::move(pty));
    EXPECT_EQ(run_until_exit(*board, load), 0) << load.err();
    EXPECT_EQ(load.out(), "version: V1.0\n");
    const std::string &out = board->line().output();
    EXPECT_EQ(out.rfind(PROMPT, 0), 0u) << Line::hex(out);
    EXPECT_EQ(out.find(RUNNING_APP), std::string::npos) << "the autoboot window was not stopped: " << Line::hex(out);
}

// In text and in JSON: the mismatch is named, with its own status.
class LoadMismatch : public ::testing::TestWithParam<bool> {};

TEST_P(LoadMismatch, AnImageChangedInFlashBeforeTheReadBackIsAMismatch)
{
    const bool json = GetParam();
    TempDir dir;
    const Bytes image = ymodem::app_pattern(5000, 3);
    write_file(dir.file("image.bin"), image);
    auto pty = std::make_unique<kestrel::board::PtySerial>();
    std::vector<std::string> args = {"-p", pty->slave_path(), "flash", dir.file("image.bin"), "--verify"};
    if (json)
        args.push_back("--json");
    Process load(loader(args), dir.path(), "load");
    ASSERT_TRUE(pty->wait_for_peer());
    auto board = make_board(on_pty(dir.file("flash.img")), false);
    board->line().attach(std::move(pty));
    const RunResult r =
        board->line().run_until_output(download_report("image.bin", 5000), limits(20'000'000'000ull, 240s), 0);
    ASSERT_EQ(r.reason, StopReason::OutputMatched) << r << load.err();
    // Flip a byte of the stored image, as a flash fault would.
    board->memory().flash()[APP_ADDR + 4321] ^= 0x5A;
    EXPECT_EQ(run_until_exit(*board, load), 5) << load.err();
    const std::string says = "verify: differs at offset 4321 (0x00021101)";
    if (json) {
        const std::string out = load.out();
        const std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
        EXPECT_EQ(last.rfind("{\"event\":\"exit\",", 0), 0u) << out;
        EXPECT_NE(last.find("\"status\":5,\"reason\":\"" + says), std::string::npos) << last;
        EXPECT_EQ(load.err(), "");
    } else {
        EXPECT_NE(load.err().find(says), std::string::npos) << load.err();
        EXPECT_EQ(load.out(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Output, LoadMismatch, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "Json" : "Text"); });

// One fault on the line between the loader and the board costs at most a
// resend (or, for an upload whose sender gave up, one more upload): the
// flash and the read-back come out right.
struct LineFault {
    const char *label;
    LineRelay::Edit to_board, to_peer; // each made fresh for the case
    const char *err;                   // in stderr, or ""
};
void PrintTo(const LineFault &c, std::ostream *os) { *os << c.label; }

int g_edits = 0; // faults made so far in this case

// Edits the `n`th chunk that is exactly `what` (the loader and the board write
// a control byte alone) into `into`.
LineRelay::Edit nth_alone(int n, std::string what, std::string into)
{
    auto seen = std::make_shared<int>(0);
    return [=](std::string &chunk) {
        if (chunk == what && ++*seen == n) {
            chunk = into;
            ++g_edits;
        }
    };
}

// Edits the `n`th ACK the board sends, wherever it is in a chunk.
LineRelay::Edit nth_ack(int n, std::string into)
{
    auto seen = std::make_shared<int>(0);
    return [=](std::string &chunk) {
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            if (chunk[i] == '\x06' && ++*seen == n) {
                chunk.replace(i, 1, into);
                ++g_edits;
                return;
            }
        }
    };
}

class LoadLineFault : public ::testing::TestWithParam<LineFault> {};

TEST_P(LoadLineFault, CostsAtMostOneMoreTry)
{
    const LineFault &c = GetParam();
    g_edits = 0;
    TempDir dir;
    const Bytes image = ymodem::app_pattern(8 * 1024 + 100, 12);
    write_file(dir.file("image.bin"), image);
    auto pty = std::make_unique<kestrel::board::PtySerial>();
    Process load(loader({"-p", pty->slave_path(), "flash", dir.file("image.bin"), "--verify"}), dir.path(), "load");
    ASSERT_TRUE(pty->wait_for_peer());
    auto board = make_board(on_pty(dir.file("flash.img")), false);
    board->line().attach(std::make_unique<LineRelay>(std::move(pty), c.to_board, c.to_peer));
    EXPECT_EQ(run_until_exit(*board, load), 0) << load.err();
    EXPECT_EQ(g_edits, 1) << "the fault was made once";
    EXPECT_NE(load.err().find(c.err), std::string::npos) << load.err();
    EXPECT_EQ(first_difference(application_region(dir.file("flash.img")), expected_application_region(image)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LoadLineFault,
    ::testing::Values(
        LineFault{"BoardsAckDuplicated", {}, nth_ack(4, "\x06\x06"), ""},
        LineFault{"SpuriousNakBeforeAnAck", {}, nth_ack(4, "\x15\x06"), ""},
        LineFault{"EotDamaged", nth_alone(1, "\x04", "\x05"), {}, ""},
        // The board's sender gives up on a lost answer; the upload is tried again.
        LineFault{"LoadersAckLostInTheUpload", nth_alone(3, "\x06", ""), {}, "verify: the upload failed (bootloader: "}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
