// The YMODEM sender through menu item 2 (and called directly for what the
// menu never passes), with a crafted receiver's replies queued on the line:
// what it sends, byte for byte, and the result the menu reports.
#include "bl_config.h"
#include "menu_session.hpp"

namespace {

using namespace kestrel::test;
using ymodem::Bytes;
namespace ym = kestrel::test::ymodem;

constexpr std::uint32_t NAME_ADDR = 0x0807F000u; // RAM the firmware leaves alone
const std::string UPLOAD_NAME = "UploadedApplicationImage.bin";

// What the sender put on the line, taken apart.
struct Sent {
    std::vector<ym::Packet> packets; // in order
    std::string sequence;            // one letter each: H header, D data, E EOT, X CAN, ? other
};

Sent split(const std::string &out)
{
    Sent s;
    std::size_t i = 0;
    while (i < out.size()) {
        const auto c = static_cast<std::uint8_t>(out[i]);
        const std::size_t n = c == ym::STX ? 1029 : c == ym::SOH ? 133 : 1;
        if (n > 1 && i + n <= out.size()) {
            ym::Packet p;
            ym::parse_packet(Bytes(out.begin() + static_cast<std::ptrdiff_t>(i),
                                   out.begin() + static_cast<std::ptrdiff_t>(i + n)),
                             p);
            s.sequence += p.start == ym::SOH ? 'H' : 'D';
            s.packets.push_back(std::move(p));
        } else {
            s.sequence += c == ym::EOT ? 'E' : c == ym::CAN ? 'X' : '?';
        }
        i += n > 1 && i + n <= out.size() ? n : 1;
    }
    return s;
}

class Transmit : public ::testing::Test {
protected:
    void SetUp() override { board_ = menu_board(fast_line(), false); }
    Board &b() { return *board_; }

    // Menu item 2 for an image of `size` bytes at APP_START_ADDRESS, with the
    // receiver's first "C" and then `replies` queued. True when the menu
    // reports success; what the sender sent lands in sent_.
    bool upload(std::uint32_t size, const std::string &replies)
    {
        write_status(b(), valid_status(size));
        Line line(b());
        line.send("2");
        EXPECT_TRUE(line.expect(UPLOAD_PROMPT));
        b().line().feed("C" + replies);
        const RunResult r = b().line().run_until_output(MENU, limits(2'000'000'000), line.pos());
        EXPECT_EQ(r.reason, StopReason::OutputMatched) << r;
        EXPECT_EQ(b().line().input_pending(), 0u) << "replies left unread";
        const std::size_t end_of_menu = b().line().output().size();
        b().machine().run_for(20'000'000);
        EXPECT_EQ(b().line().output().size(), end_of_menu) << "one menu, then nothing";
        std::string got = b().line().output().substr(line.pos(), end_of_menu - line.pos());
        const std::string menu = MENU;
        EXPECT_TRUE(got.size() >= menu.size() && got.compare(got.size() - menu.size(), menu.size(), menu) == 0);
        got.resize(got.size() - std::min(got.size(), menu.size()));
        // Success: its report. Failure: the error text and one reason line.
        const std::string done = UPLOAD_DONE;
        reason_.clear();
        bool ok = got.size() >= done.size() && got.compare(got.size() - done.size(), done.size(), done) == 0;
        std::size_t end = got.size() - (ok ? done.size() : 0);
        if (!ok) {
            end = got.rfind(UPLOAD_ERROR);
            if (end == std::string::npos) {
                ADD_FAILURE() << "no upload report in " << Line::hex(got.substr(got.size() > 200 ? got.size() - 200 : 0));
                return false;
            }
            reason_ = got.substr(end + std::string(UPLOAD_ERROR).size());
        }
        got.resize(end);
        out_ = got;
        sent_ = split(got);
        return ok;
    }

    // Calls Ymodem_Transmit(SCI1, image, name, size) directly with `replies`
    // queued, for what the menu never passes; returns its result.
    std::uint32_t transmit(std::uint32_t image, std::uint32_t size, const std::string &replies,
                           const std::string &name)
    {
        Bytes n(name.begin(), name.end());
        n.push_back(0);
        b().memory().write_memory(NAME_ADDR, n);
        b().line().feed(replies);
        const std::size_t from = b().line().output().size();
        const auto r = b().machine().call(b().images().address_of("Ymodem_Transmit"),
                                          {SCI1_REGS, image, NAME_ADDR, size}, limits(200'000'000));
        EXPECT_TRUE(r.ok()) << r.run;
        EXPECT_EQ(b().line().input_pending(), 0u) << "replies left unread";
        out_ = b().line().output().substr(from);
        sent_ = split(out_);
        return r.r0 & 0xFF;
    }

    // The header the sender builds for `name` and `size`.
    static Bytes header_field(const std::string &name, std::uint32_t size)
    {
        Bytes f = ym::header_field(name, std::to_string(size));
        f.resize(128, 0);
        return f;
    }
    Bytes flash_field(std::uint32_t at) { return b().memory().read_memory(at, 1024); }

    std::unique_ptr<Board> board_;
    std::string out_;
    std::string reason_; // the line behind the error text, "\n\r" included
    Sent sent_;
};

const std::string OK_END = "\x06" "C" "\x06"; // EOT: ACK, "C"; end-of-batch header: ACK

// The exchange with a receiver that refuses the first EOT, for 1500 bytes.
TEST_F(Transmit, OneFileByteForByte)
{
    b().images().load_app(ym::pattern(4096, 2));
    const std::string replies = std::string("\x06" "C") + "\x06\x06" + "\x15" + OK_END;
    EXPECT_TRUE(upload(1500, replies));

    std::string want = str(ym::packet(ym::SOH, 0, header_field(UPLOAD_NAME, 1500)));
    want += str(ym::packet(ym::STX, 1, flash_field(APP_ADDR)));
    want += str(ym::packet(ym::STX, 2, flash_field(APP_ADDR + 1024))); // the bytes behind the image as they are
    want += "\x04\x04";
    want += str(ym::end_of_batch());
    EXPECT_EQ(out_, want) << Line::hex(out_.substr(0, 64));
    EXPECT_EQ(sent_.packets[0].field[28], 0u);
    EXPECT_EQ(std::string(sent_.packets[0].field.begin() + 29, sent_.packets[0].field.begin() + 33), "1500");
}

// A receiver that answers EOT only after a quiet second, and asks for the next
// header after another (rb does both): each answer comes later than a byte
// timeout, yet EOT goes out once and the end-of-batch header follows.
TEST_F(Transmit, EndOfFileAnswersLaterThanAByteTimeout)
{
    b().images().load_app(ym::pattern(2048, 4));
    write_status(b(), valid_status(1024));
    Line line(b());
    line.send("2");
    ASSERT_TRUE(line.expect(UPLOAD_PROMPT));
    const std::size_t from = line.pos();
    b().line().feed("C\x06"
                    "C\x06"); // the header's ACK and "C", the data packet's ACK
    const std::size_t eot_at = from + ym::packet(ym::SOH, 0, header_field(UPLOAD_NAME, 1024)).size() +
                               ym::packet(ym::STX, 1, flash_field(APP_ADDR)).size();
    ASSERT_EQ(b().line().run_until_output("\x04", limits(100'000'000), eot_at).reason, StopReason::OutputMatched);
    for (const char *answer : {"\x06", "C"}) {
        ASSERT_EQ(b().line().run_until_polls(BYTE_TIMEOUT + BYTE_TIMEOUT / 2, limits(400'000'000)).reason,
                  StopReason::PollsReached);
        b().line().feed(answer);
    }
    ASSERT_EQ(b().line().run_until_output(str(ym::end_of_batch()), limits(100'000'000), eot_at).reason,
              StopReason::OutputMatched);
    b().line().feed("\x06");
    ASSERT_EQ(b().line().run_until_output(std::string(UPLOAD_DONE) + MENU, limits(100'000'000), from).reason,
              StopReason::OutputMatched);
    EXPECT_EQ(split(b().line().output().substr(from)).sequence.substr(0, 4), "HDEH") << "one EOT";
}

struct HeaderCase {
    const char *label;
    std::string replies; // to the header packet(s)
    std::string sequence;
    std::string reason; // empty: success
};
void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.label; }

class TransmitHeader : public Transmit, public ::testing::WithParamInterface<HeaderCase> {};

// The header exchange: "C" once repeats the header, a second "C" or a NAK
// before any "C" aborts, silence aborts; a good start then sends the data.
TEST_P(TransmitHeader, Exchange)
{
    const HeaderCase &c = GetParam();
    b().images().load_app(ym::pattern(1024, 6));
    const bool ok = c.reason.empty();
    const std::string data = ok ? std::string("\x06") + OK_END : "";
    EXPECT_EQ(upload(1000, c.replies + data), ok);
    EXPECT_EQ(reason_, ok ? "" : c.reason + "\n\r");
    EXPECT_EQ(sent_.sequence, c.sequence);
    for (const auto &p : sent_.packets) EXPECT_TRUE(p.crc_ok);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TransmitHeader,
    ::testing::Values(HeaderCase{"AckC", "\x06" "C", "HDEH", ""},
                      HeaderCase{"CThenAckC", "C\x06" "C", "HHDEH", ""},
                      HeaderCase{"CNakThenAckC", "C\x15\x06" "C", "HHHDEH", ""},
                      HeaderCase{"AckWithoutC", "\x06x\x06" "C", "HHDEH", ""},
                      HeaderCase{"CTwice", "CC", "HHXX", "The receiver did not take the header."},
                      HeaderCase{"NakFirst", "\x15", "HXX", "The receiver did not take the header."},
                      HeaderCase{"Can", "\x18", "HXX", "Cancelled by the receiver."},
                      HeaderCase{"Silence", "", "HXX", "The receiver stopped answering."}),
    [](const auto &info) { return std::string(info.param.label); });

struct DataCase {
    const char *label;
    std::string replies; // after the header's ACK and "C"
    std::string sequence;
    std::string reason; // empty: success
};
void PrintTo(const DataCase &c, std::ostream *os) { *os << c.label; }

class TransmitData : public Transmit, public ::testing::WithParamInterface<DataCase> {};

// Data phase and end of file: NAK and "C" repeat a packet; CAN, silence or
// junk end the phase without EOT and with a failure; EOT is sent at most ten
// times; the end-of-batch header is repeated until acknowledged.
TEST_P(TransmitData, Replies)
{
    const DataCase &c = GetParam();
    b().images().load_app(ym::pattern(2048, 8));
    const bool ok = c.reason.empty();
    EXPECT_EQ(upload(2048, std::string("\x06" "C") + c.replies), ok);
    EXPECT_EQ(reason_, ok ? "" : c.reason + "\n\r");
    EXPECT_EQ(sent_.sequence, c.sequence);
}

const std::string NINE_NAKS(9, '\x15');
INSTANTIATE_TEST_SUITE_P(
    Table, TransmitData,
    ::testing::Values(DataCase{"NakRepeats", "\x15\x06\x06" + OK_END, "HDDDEH", ""},
                      DataCase{"CRepeats", "\x06" "C\x06" + OK_END, "HDDDEH", ""},
                      DataCase{"CanEnds", "\x06\x18", "HDD", "Cancelled by the receiver."},
                      // rb's cancel: ten CAN and ten backspaces; the rest never reaches the menu.
                      DataCase{"CanSequenceEnds", "\x06" + std::string(10, '\x18') + std::string(10, '\x08'), "HDD",
                               "Cancelled by the receiver."},
                      DataCase{"SilenceEnds", "\x06", "HDD", "The receiver stopped answering."},
                      DataCase{"JunkEnds", "x", "HD", "The receiver answered a data packet out of turn."},
                      DataCase{"EotTenTimesAtMost", "\x06\x06" + NINE_NAKS, "HDD" + std::string(10, 'E'),
                               "The receiver did not acknowledge the end of the file."},
                      DataCase{"EotAckWithoutC", "\x06\x06\x06x", "HDDE", ""},
                      DataCase{"EndOfBatchRepeated", "\x06\x06\x06" "C\x15x\x06", "HDDEHHH", ""},
                      DataCase{"EndOfBatchTenTimesAtMost", "\x06\x06\x06" "C" + std::string(10, 'x'),
                               "HDDE" + std::string(10, 'H'), "The receiver did not acknowledge the end of the batch."},
                      DataCase{"EndOfBatchUnanswered", "\x06\x06\x06" "C", "HDDEH", ""}),
    [](const auto &info) { return std::string(info.param.label); });

struct SizeCase {
    const char *label;
    std::uint32_t size;
    std::size_t packets;
};
void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.label; }

class TransmitSize : public Transmit, public ::testing::WithParamInterface<SizeCase> {};

// Image sizes: the header's size text, every data packet a full 1024-byte
// field read from flash, block numbers modulo 256.
TEST_P(TransmitSize, PacketsFromFlash)
{
    const SizeCase &c = GetParam();
    b().images().load_app(ym::pattern(c.packets * 1024 + 1024, 10));
    std::string replies = "\x06" "C" + std::string(c.packets, '\x06') + OK_END;
    EXPECT_TRUE(upload(c.size, replies));
    ASSERT_EQ(sent_.sequence, "H" + std::string(c.packets, 'D') + "EH");
    EXPECT_EQ(sent_.packets[0].field, header_field(UPLOAD_NAME, c.size));
    for (std::size_t k = 1; k <= c.packets; ++k) {
        const ym::Packet &p = sent_.packets[k];
        ASSERT_EQ(p.block, k & 0xFF) << "packet " << k;
        ASSERT_EQ(p.complement, 0xFF - (k & 0xFF));
        ASSERT_TRUE(p.crc_ok);
        ASSERT_EQ(p.field, flash_field(APP_ADDR + 1024 * static_cast<std::uint32_t>(k - 1))) << "packet " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TransmitSize,
                         ::testing::Values(SizeCase{"Empty", 0, 0}, SizeCase{"OneByte", 1, 1},
                                           SizeCase{"TwoFull", 2048, 2},
                                           SizeCase{"MoreThan255Packets", 257 * 1024 - 100, 257}),
                         [](const auto &info) { return std::string(info.param.label); });

// A name longer than 96 characters is cut to 96 in the header.
TEST_F(Transmit, LongNameCut)
{
    const std::string name(120, 'L');
    EXPECT_EQ(transmit(APP_ADDR, 0, std::string("\x06" "C") + OK_END, name), 0u);
    ASSERT_FALSE(sent_.packets.empty());
    EXPECT_EQ(sent_.packets[0].field, header_field(name.substr(0, 96), 0));
}

// The last packet of an image that ends near the end of flash: the bytes
// behind the flash are never read (the board stops on such a read) but filled.
TEST_F(Transmit, TailBehindTheFlashIsFilled)
{
    const std::uint32_t at = 0x00400000u - 100;
    EXPECT_EQ(transmit(at, 100, std::string("\x06" "C\x06") + OK_END, UPLOAD_NAME), 0u);
    ASSERT_EQ(sent_.sequence, "HDEH");
    Bytes want = b().memory().read_memory(at, 100);
    want.resize(1024, 0x1A);
    EXPECT_EQ(sent_.packets[1].field, want);
}

} // namespace
