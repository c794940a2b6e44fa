// End to end with lrzsz on a paced line: sb downloads an image into flash
// through the menu (also as the first of two files, the second refused), rb
// uploads it back (also in real time, where rb takes a second to answer EOT
// and another to ask for the next header), and the downloaded application
// autoboots from the same flash file.
#include "bl_config.h"
#include "menu_session.hpp"

#include <csignal>

namespace {

using namespace kestrel::test;
using ymodem::Bytes;

struct LrzszCase {
    const char *label;
    std::size_t size; // 0: the sample application
    bool one_k;       // sb -k: 1024-byte packets while more than 896 bytes remain
    bool realtime = false;
    bool second_file = false; // sb sends a second file behind it
};

void PrintTo(const LrzszCase &c, std::ostream *os) { *os << c.label; }

class LrzszTransfer : public ::testing::TestWithParam<LrzszCase> {
protected:
    // The board may still write to a peer that has just ended.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

TEST_P(LrzszTransfer, DownloadUploadAndRun)
{
    const LrzszCase &c = GetParam();
    TempDir dir;
    const bool sample = c.size == 0;
    const std::string name = sample ? "sample-app.bin" : "image.bin";
    const Bytes file = sample ? read_bytes(require_firmware_file("sample-app.bin")) : ymodem::pattern(c.size, 7);
    ASSERT_FALSE(file.empty());
    write_file(dir.file(name), file);
    if (c.second_file) write_file(dir.file("two.bin"), ymodem::pattern(3000, 9));
    const std::uint64_t budget = 4'000'000'000ull;
    // In real time a peer's pauses (rb's second at the end of the file) take
    // as many polls as seconds on the wall clock.
    const std::uint64_t silence = c.realtime ? 16 * BYTE_TIMEOUT : TRANSFER_SILENCE_POLLS;

    BoardOptions o = lrzsz_line(dir.file("flash.img"));
    o.realtime = c.realtime;
    auto b = menu_board(o, false);
    Line line(*b);
    line.send("1");
    ASSERT_TRUE(line.expect(std::string(DOWNLOAD_PROMPT) + "C"));
    {
        // Started after the first "C": sb sends one header per "C" it reads.
        std::vector<std::string> argv{"sb", "--ymodem"};
        if (c.one_k) argv.push_back("-k");
        argv.push_back(name);
        if (c.second_file) argv.push_back("two.bin");
        Peer sb(argv, dir.path());
        sb.attach_to(*b);
        ASSERT_TRUE(sb.wait_reading(std::chrono::seconds(60))) << sb.stderr_text();
        const std::string report = download_report(name, static_cast<std::uint32_t>(file.size())) +
                                   (c.second_file ? second_file_refused(name) : "");
        const RunResult r = run_transfer(*b, sb, report + MENU, line.pos(), silence, limits(budget));
        ASSERT_EQ(r.reason, StopReason::OutputMatched) << r << "\nsb: " << sb.stderr_text();
        // The report follows the end-of-batch ACK directly, or the CAN CAN
        // that refused the second file.
        const std::string &out = b->line().output();
        const std::string tail = (c.second_file ? "\x18\x18" : "\x06") + report + MENU;
        ASSERT_EQ(Line::hex(out.substr(out.size() - tail.size())), Line::hex(tail));
        const std::optional<int> status = sb.wait(std::chrono::seconds(30));
        ASSERT_TRUE(status.has_value()) << sb.stderr_text();
        EXPECT_EQ(*status != 0, c.second_file) << "sb's exit status " << *status << ": " << sb.stderr_text();
        b->line().attach(nullptr);
    }
    EXPECT_EQ(b->sci().overruns(), 0u);
    const Bytes image = lrzsz_as_sent(file, c.one_k);
    EXPECT_EQ(b->memory().read_memory(APP_ADDR, image.size()), image);
    EXPECT_TRUE(erased(*b, APP_ADDR + static_cast<std::uint32_t>(image.size()), SECTOR7_END));
    EXPECT_EQ(status_block(*b), valid_status(static_cast<std::uint32_t>(file.size())));

    line.skip_to_end();
    line.send("2");
    ASSERT_TRUE(line.expect(UPLOAD_PROMPT));
    {
        Peer rb({"rb", "--ymodem", "-y"}, dir.path());
        rb.attach_to(*b);
        const RunResult r = run_transfer(*b, rb, std::string(UPLOAD_DONE) + MENU, line.pos(), silence,
                                         limits(budget));
        ASSERT_EQ(r.reason, StopReason::OutputMatched) << r << "\nrb: " << rb.stderr_text();
        EXPECT_EQ(rb.wait(std::chrono::seconds(30)), 0) << rb.stderr_text();
        b->line().attach(nullptr);
    }
    EXPECT_EQ(read_bytes(dir.file("UploadedApplicationImage.bin")), file);
    EXPECT_EQ(b->sci().overruns(), 0u);

    if (sample) {
        // A new board on the same flash file: no key, so the downloaded image starts.
        b.reset();
        auto again = make_board(lrzsz_line(dir.file("flash.img")), false);
        const std::string want = std::string(PROMPT) + RUNNING_APP + APP_GREETING + MENU;
        const RunResult r = again->line().run_until_output(want, limits(budget), 0);
        ASSERT_EQ(r.reason, StopReason::OutputMatched) << r << " output: " << Line::hex(again->line().output());
        EXPECT_EQ(again->line().output(), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, LrzszTransfer,
                         ::testing::Values(LrzszCase{"SampleApp1k", 0, true},
                                           LrzszCase{"Mixed1kAnd128", 4700, true},
                                           LrzszCase{"Blocks128", 4700, false},
                                           LrzszCase{"RealTime", 3000, true, true},
                                           LrzszCase{"SampleAppAndASecondFile", 0, true, false, true}),
                         [](const auto &info) { return std::string(info.param.label); });

} // namespace
