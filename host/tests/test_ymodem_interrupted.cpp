// Downloads that never finish: a power cut at every flash operation, a sender
// that stops, ten counted errors; and a batch with a second file, whose first
// file is kept. After the next reset the partial image is never started (and
// said to be incomplete), a kept one is, the menu comes up, and a new download
// succeeds and boots.
#include "menu_session.hpp"

namespace {

using namespace kestrel::test;
using ymodem::Bytes;
namespace ym = kestrel::test::ymodem;

// The sample application, padded to two 1024-byte packets.
Bytes image()
{
    Bytes b = read_bytes(require_firmware_file("sample-app.bin"));
    const Bytes pad = ym::pattern(2048 - b.size(), 12);
    b.insert(b.end(), pad.begin(), pad.end());
    return b;
}

// The erase, 32 commands per data field, the first word, the status block.
constexpr unsigned OPS = 1 + 2 * 32 + 1 + 1;
constexpr unsigned FIRST_WORD_OP = OPS - 1;

// Everything a sender sends for the whole file, queued at once; with
// `second_file` a second file's header follows in place of the end of batch.
Bytes whole_batch(const Bytes &file, bool second_file = false)
{
    Bytes all = ym::header("app.bin", std::to_string(file.size()));
    for (const Bytes &p : ym::data_packets(file)) all.insert(all.end(), p.begin(), p.end());
    all.push_back(ym::EOT);
    const Bytes end = second_file ? ym::header("two.bin", "100") : ym::end_of_batch();
    all.insert(all.end(), end.begin(), end.end());
    return all;
}

// The receiver's replies to whole_batch: header, two packets, EOT, end of batch.
const std::string BATCH_REPLIES = "\x06" "C" "\x06\x06" "\x06" "C" "\x06";

struct Interruption {
    std::string label;
    unsigned cut;     // power cut at this flash operation; 0: none
    int packets;      // without a cut: data packets sent before the sender stops
    bool ten_errors;  // then ten damaged packets
    bool second_file = false; // the batch ends in a second file's header
};
void PrintTo(const Interruption &c, std::ostream *os) { *os << c.label; }

std::vector<Interruption> cases()
{
    std::vector<Interruption> v;
    for (unsigned n = 1; n <= OPS; ++n) v.push_back({"PowerCutAt" + std::to_string(n), n, 0, false});
    v.push_back({"SenderGoneAfterHeader", 0, 0, false});
    v.push_back({"SenderGoneAfterPacket1", 0, 1, false});
    v.push_back({"SenderGoneBeforeEndOfBatch", 0, 2, false});
    v.push_back({"TenErrors", 0, 1, true});
    // The first file is kept by the same two operations that end a batch.
    v.push_back({"SecondFileRefused", 0, 0, false, true});
    v.push_back({"SecondFilePowerCutAtTheFirstWord", FIRST_WORD_OP, 0, false, true});
    v.push_back({"SecondFilePowerCutAtTheStatusBlock", OPS, 0, false, true});
    return v;
}

class Interrupted : public ::testing::TestWithParam<Interruption> {
protected:
    BoardOptions options() const
    {
        BoardOptions o = fast_line();
        o.flash_path = dir_.file("flash.img");
        return o;
    }
    TempDir dir_;
};

TEST_P(Interrupted, NeverStartsAPartialImage)
{
    const Interruption &c = GetParam();
    const Bytes file = image();
    const std::vector<Bytes> packets = ym::data_packets(file);
    ASSERT_EQ(packets.size(), 2u);
    {
        auto b = menu_board(options(), false);
        Line line(*b);
        line.send("1");
        ASSERT_TRUE(line.expect(std::string(DOWNLOAD_PROMPT) + "C"));
        if (c.cut != 0) {
            b->flash_controller().cut_power_at(c.cut);
            line.send(whole_batch(file, c.second_file));
            const RunResult r = b->machine().run(limits(2'000'000'000));
            ASSERT_EQ(r.reason, StopReason::PowerCut) << r;
        } else if (c.second_file) {
            line.send(whole_batch(file, true));
            ASSERT_TRUE(line.expect("\x06" "C" "\x06\x06" "\x06" "C" "\x18\x18" +
                                    download_report("app.bin", static_cast<std::uint32_t>(file.size())) +
                                    second_file_refused("app.bin") + MENU, 2'000'000'000));
        } else {
            ASSERT_TRUE(line.exchange(ym::header("app.bin", std::to_string(file.size())), "\x06" "C"));
            for (int k = 0; k < c.packets; ++k) ASSERT_TRUE(line.exchange(packets[k], "\x06"));
            if (c.packets == 2) {
                ASSERT_TRUE(line.exchange({ym::EOT}, "\x06" "C"));
            }
            if (c.ten_errors) {
                Bytes bad = packets[1];
                bad[600] ^= 1;
                for (int i = 0; i < 9; ++i) ASSERT_TRUE(line.exchange(bad, "C"));
                ASSERT_TRUE(line.exchange(bad, "\x18\x18"));
                ASSERT_TRUE(line.expect(DOWNLOAD_FAILED));
            }
        }
    }

    // Reset on the same flash: only an image whose first word went in last starts.
    auto b = make_board(options(), false);
    const bool complete = (c.cut != 0) ? c.cut > FIRST_WORD_OP : c.second_file;
    // Data stored behind the held-back first word: the first data command (operation 2) ran.
    const bool data_stored = (c.cut != 0) ? c.cut > 2 : c.packets > 0;
    std::string want = std::string(PROMPT) +
                       (complete ? std::string(RUNNING_APP) + APP_GREETING : data_stored ? APP_INCOMPLETE : APP_ERASED) +
                       MENU;
    ASSERT_EQ(b->line().run_until_output(want, limits(400'000'000), 0).reason, StopReason::OutputMatched)
        << Line::hex(b->line().output());
    EXPECT_EQ(b->line().output(), want);

    // A new download over whatever was left, then a reset that starts it.
    Line line(*b);
    line.send("1");
    ASSERT_TRUE(line.expect(std::string(DOWNLOAD_PROMPT) + "C"));
    line.send(whole_batch(file));
    ASSERT_TRUE(line.expect(BATCH_REPLIES + download_report("app.bin", static_cast<std::uint32_t>(file.size())) + MENU, 2'000'000'000));
    b->machine().reset();
    b->line().clear_output();
    want = std::string(PROMPT) + RUNNING_APP + APP_GREETING + MENU;
    ASSERT_EQ(b->line().run_until_output(want, limits(400'000'000), 0).reason, StopReason::OutputMatched)
        << Line::hex(b->line().output());
}

INSTANTIATE_TEST_SUITE_P(Table, Interrupted, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return info.param.label; });

// The count the table relies on: an uncut download makes exactly OPS flash
// operations, the first word the one before last.
TEST(InterruptedCount, FlashOperationsOfTheDownload)
{
    auto b = menu_board(fast_line(), false);
    Line line(*b);
    line.send("1");
    ASSERT_TRUE(line.expect(std::string(DOWNLOAD_PROMPT) + "C"));
    b->flash_controller().clear_log();
    line.send(whole_batch(image()));
    ASSERT_TRUE(line.expect(BATCH_REPLIES + download_report("app.bin", 2048) + MENU, 2'000'000'000));
    std::vector<kestrel::board::FlashOp> ops;
    for (const auto &op : b->flash_controller().log())
        if (op.kind != kestrel::board::FlashOpKind::SectorEnable) ops.push_back(op);
    ASSERT_EQ(ops.size(), OPS);
    EXPECT_EQ(ops[FIRST_WORD_OP - 1].address, APP_ADDR);
    EXPECT_EQ(ops[FIRST_WORD_OP - 1].length, 8u);
}

} // namespace
