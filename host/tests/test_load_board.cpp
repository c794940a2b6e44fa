// kestrel-load against a board run by the test itself on a pty, so the test
// decides when the board starts and can change its flash between the
// download and the read-back.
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
        const RunResult r = board.run_for(50'000'000, limits(50'000'000));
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
    board->attach_serial(std::move(pty));
    EXPECT_EQ(run_until_exit(*board, load), 0) << load.err();
    EXPECT_EQ(load.out(), "version: V1.0\n");
    const std::string &out = board->output();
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
    board->attach_serial(std::move(pty));
    const RunResult r = board->run_until_output(download_report("image.bin", 5000), limits(20'000'000'000ull, 240s), 0);
    ASSERT_EQ(r.reason, StopReason::OutputMatched) << r << load.err();
    // Flip a byte of the stored image, as a flash fault would.
    board->flash()[APP_ADDR + 4321] ^= 0x5A;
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

} // namespace
