// The YMODEM receiver through menu item 1, driven by a crafted sender for the
// exchanges lrzsz never produces: byte-exact replies, flash contents, the
// status block and the order of flash work and replies.
#include "bl_config.h"
#include "menu_session.hpp"

namespace {

using namespace kestrel::test;
using kestrel::board::FlashOpKind;
using ymodem::Bytes;
namespace ym = kestrel::test::ymodem;

const std::string ACK_C = "\x06" "C";
const std::string ACK = "\x06";
const std::string CAN_CAN = "\x18\x18";

class Receive : public ::testing::Test {
protected:
    void SetUp() override { start(false); }

    // A board in the menu that has just started a download (first "C" seen).
    void start(bool with_app)
    {
        board_ = menu_board(fast_line(), with_app);
        status_before_ = board_->memory().read_memory(STATUS_ADDR, 0x400);
        line_ = std::make_unique<Line>(*board_);
        line_->send("1");
        ASSERT_TRUE(line_->expect(std::string(DOWNLOAD_PROMPT) + "C"));
        board_->flash_controller().clear_log();
    }
    Board &b() { return *board_; }
    Line &line() { return *line_; }

    // EOT, then the end-of-batch header: the exchange that ends a good batch.
    void end_batch()
    {
        ASSERT_TRUE(line().exchange({ym::EOT}, ACK_C));
        ASSERT_TRUE(line().exchange(ym::end_of_batch(), ACK));
    }
    void expect_report(const std::string &name, std::uint32_t size)
    {
        ASSERT_TRUE(line().expect(download_report(name, size) + MENU));
    }
    // The failure text, its reason line, one menu, and nothing after it.
    void expect_failure(const std::string &reason)
    {
        ASSERT_TRUE(line().expect(download_failure(reason) + MENU));
        EXPECT_EQ(line().drain(20'000'000), "");
    }

    // Data packets from 1 on, each acknowledged.
    void send_all(const std::vector<Bytes> &packets)
    {
        for (const Bytes &p : packets) ASSERT_TRUE(line().exchange(p, ACK));
    }

    std::string file_name()
    {
        const Bytes raw = b().memory().read_memory(b().images().address_of("fileName"), 96);
        return std::string(reinterpret_cast<const char *>(raw.data()));
    }

    std::unique_ptr<Board> board_;
    std::unique_ptr<Line> line_;
    Bytes status_before_; // the status block's sector before the download began
};

// As Receive, with the sample application and its status block in flash.
class ReceiveOverApp : public Receive {
protected:
    void SetUp() override { start(true); }
};

// The 1500-byte exchange: erase before the header's ACK, the pause before
// the "C", each field programmed before its ACK, the status block at the end.
TEST_F(Receive, OneFileByteForByte)
{
    const Bytes image = ym::pattern(1500);
    const std::vector<Bytes> packets = ym::data_packets(image);
    ASSERT_EQ(packets.size(), 2u);
    const auto &log = b().flash_controller().log();

    line().send(ym::header("f1500.bin", "1500"));
    ASSERT_TRUE(line().expect(ACK));
    ASSERT_EQ(count_ops(b(), FlashOpKind::Erase), 1u);
    std::size_t erase_at = 0;
    for (std::size_t i = 0; i < log.size(); ++i)
        if (log[i].kind == FlashOpKind::Erase) erase_at = i;
    EXPECT_EQ(log[erase_at].address, APP_ADDR & ~0x1FFFFu);
    EXPECT_NE(log[erase_at].ended, 0u) << "the ACK came before the erase ended";
    EXPECT_EQ(count_ops(b(), FlashOpKind::Program), 0u);
    const std::uint64_t before_c = b().machine().clock().now();
    ASSERT_TRUE(line().expect("C"));
    EXPECT_GE(b().machine().clock().now() - before_c, 5'000'000u) << "the pause before the C";

    for (std::size_t k = 0; k < packets.size(); ++k) {
        ASSERT_TRUE(line().exchange(packets[k], ACK));
        EXPECT_EQ(count_ops(b(), FlashOpKind::Program), 32 * (k + 1)) << "programmed before the ACK";
        EXPECT_NE(log.back().ended, 0u);
        EXPECT_EQ(log.back().address + log.back().length, APP_ADDR + 1024 * (k + 1));
    }
    ASSERT_TRUE(line().exchange({ym::EOT}, ACK_C));
    EXPECT_TRUE(erased(b(), STATUS_ADDR, STATUS_ADDR + 32)) << "status block before the batch ends";
    EXPECT_TRUE(erased(b(), APP_ADDR, APP_ADDR + 8)) << "the first word is held back until the end";
    const Bytes fields = ym::programmed(packets);
    EXPECT_EQ(b().memory().read_memory(APP_ADDR + 8, 2040), Bytes(fields.begin() + 8, fields.end()));
    ASSERT_TRUE(line().exchange(ym::end_of_batch(), ACK));
    expect_report("f1500.bin", 1500);

    EXPECT_EQ(b().memory().read_memory(APP_ADDR, 2048), fields);
    EXPECT_TRUE(erased(b(), APP_ADDR + 2048, SECTOR7_END));
    EXPECT_EQ(status_block(b()), valid_status(1500));
    EXPECT_EQ(count_ops(b(), FlashOpKind::Erase), 1u);
    ASSERT_EQ(count_ops(b(), FlashOpKind::Program), 66u);
    // The first word, then the status block: the last two programming commands.
    EXPECT_EQ(log[log.size() - 2].address, APP_ADDR);
    EXPECT_EQ(log[log.size() - 2].length, 8u);
    EXPECT_EQ(log.back().address, STATUS_ADDR);
}

struct HeaderCase {
    const char *label;
    Bytes header;
    std::string name;   // as stored
    std::uint32_t size; // as read
};
void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.label; }

class ReceiveHeader : public Receive, public ::testing::WithParamInterface<HeaderCase> {};

// Header forms: fields behind the size, hex and k/M sizes, long names, a
// header in a 1024-byte packet. The sender then cancels.
TEST_P(ReceiveHeader, SizeAndName)
{
    const HeaderCase &c = GetParam();
    ASSERT_TRUE(line().exchange(c.header, ACK_C, 1'000'000'000));
    ASSERT_TRUE(line().exchange({ym::CAN, ym::CAN}, ACK));
    expect_failure("Cancelled by the sender.");
    EXPECT_EQ(file_name(), c.name);
    EXPECT_EQ(b().memory().read_u32(b().images().address_of("g_pulUpdateSuccess") + 8), c.size);
    EXPECT_EQ(status_block(b()), erased_status());
}

const std::string N95(95, 'n');
INSTANTIATE_TEST_SUITE_P(
    Forms, ReceiveHeader,
    ::testing::Values(HeaderCase{"LrzszFields", ym::header("a.bin", "1500 15312026257 100644 0 1"), "a.bin", 1500},
                      HeaderCase{"Hex", ym::header("h.bin", "0x5DC"), "h.bin", 1500},
                      HeaderCase{"Kilo", ym::header("k.bin", "2k"), "k.bin", 2048},
                      HeaderCase{"Mega", ym::header("m.bin", "1M"), "m.bin", 1048576},
                      HeaderCase{"Name95", ym::header(N95, "77"), N95, 77},
                      HeaderCase{"Name96Cut", ym::header(N95 + "X", "78"), N95, 78},
                      HeaderCase{"In1kPacket", ym::header("big.bin", "99", ym::STX), "big.bin", 99}),
    [](const auto &info) { return std::string(info.param.label); });

struct PacketFault {
    const char *label;
    Bytes bytes;       // sent after data packet 1 was accepted
    std::string reply; // the receiver's answer
};
void PrintTo(const PacketFault &c, std::ostream *os) { *os << c.label; }

class ReceivePacketFault : public Receive, public ::testing::WithParamInterface<PacketFault> {};

const Bytes IMAGE2K = ym::pattern(2048, 3);
const std::vector<Bytes> PACKETS2K = ym::data_packets(IMAGE2K);

Bytes damaged(Bytes p, std::size_t at)
{
    p[at] ^= 0x10;
    return p;
}
Bytes cut(Bytes p, std::size_t n)
{
    p.resize(n);
    return p;
}

// One faulty arrival after packet 1; then packet 2 intact ends the file. The
// flash holds both fields once (the board stops on a second programming).
TEST_P(ReceivePacketFault, AnsweredThenRecovered)
{
    const PacketFault &c = GetParam();
    ASSERT_TRUE(line().exchange(ym::header("two.bin", "2048"), ACK_C));
    ASSERT_TRUE(line().exchange(PACKETS2K[0], ACK));
    ASSERT_TRUE(line().exchange(c.bytes, c.reply));
    EXPECT_EQ(count_ops(b(), FlashOpKind::Program), 32u) << "nothing programmed for the fault";
    ASSERT_TRUE(line().exchange(PACKETS2K[1], ACK));
    end_batch();
    expect_report("two.bin", 2048);
    EXPECT_EQ(b().memory().read_memory(APP_ADDR, 2048), IMAGE2K);
    EXPECT_EQ(count_ops(b(), FlashOpKind::Program), 66u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReceivePacketFault,
    ::testing::Values(PacketFault{"RepeatOfAccepted", PACKETS2K[0], "\x06"},
                      PacketFault{"WrongBlock", ym::data_packet(3, IMAGE2K, 1024), "\x15"},
                      PacketFault{"DamagedData", damaged(PACKETS2K[1], 500), "C"},
                      PacketFault{"DamagedCrc", damaged(PACKETS2K[1], 1028), "C"},
                      PacketFault{"BadComplement", damaged(PACKETS2K[1], 2), "C"},
                      PacketFault{"CutShort", cut(PACKETS2K[1], 600), "C"},
                      PacketFault{"LoneCan", {ym::CAN, 'x'}, "C"},
                      PacketFault{"Junk", {'x'}, "C"}),
    [](const auto &info) { return std::string(info.param.label); });

// Before the header nothing is counted; after it the tenth error cancels.
TEST_F(Receive, TenCountedErrorsCancel)
{
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(line().exchange({'x'}, "C"));
    ASSERT_TRUE(line().exchange(ym::header("e.bin", "2048"), ACK_C));
    const Bytes bad = damaged(PACKETS2K[0], 100);
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(line().exchange(bad, "C")) << "error " << i + 1;
    ASSERT_TRUE(line().exchange(bad, CAN_CAN));
    expect_failure("Too many errors on the line.");
    EXPECT_EQ(status_block(b()), erased_status());
}

// ---- a sender that sends no header, and one that falls silent

struct HeaderlessCase {
    const char *label;
    std::uint8_t start; // of the data packets: SOH (XMODEM) or STX (XMODEM-1k)
    int whole;          // whole, CRC-correct packets of block 1 before any header
    int damaged;        // then packets of block 1 with a wrong CRC
};
void PrintTo(const HeaderlessCase &c, std::ostream *os) { *os << c.label; }

class ReceiveHeaderless : public Receive, public ::testing::WithParamInterface<HeaderlessCase> {};

// An XMODEM sender resends its first packet for every NAK: the tenth whole
// one cancels, before anything is erased. Nine are borne, and damaged ones
// (like silence) are not counted: a header after them is still taken.
TEST_P(ReceiveHeaderless, TenWholePacketsCancel)
{
    const HeaderlessCase &c = GetParam();
    const Bytes first = ym::data_packet(1, IMAGE2K, 0, c.start);
    for (int i = 1; i < c.whole; ++i) ASSERT_TRUE(line().exchange(first, "\x15")) << "packet " << i;
    if (c.whole == 10) {
        ASSERT_TRUE(line().exchange(first, CAN_CAN));
        expect_failure("The sender sends no file header: choose YMODEM, not XMODEM.");
        EXPECT_TRUE(b().flash_controller().log().empty());
        return;
    }
    ASSERT_TRUE(line().exchange(first, "\x15"));
    for (int i = 0; i < c.damaged; ++i) ASSERT_TRUE(line().exchange(damaged(first, 50), "C"));
    ASSERT_TRUE(line().exchange(ym::header("two.bin", "2048"), ACK_C));
    send_all(PACKETS2K);
    end_batch();
    expect_report("two.bin", 2048);
    EXPECT_EQ(b().memory().read_memory(APP_ADDR, 2048), IMAGE2K);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReceiveHeaderless,
    ::testing::Values(HeaderlessCase{"TenCancel", ym::SOH, 10, 0}, HeaderlessCase{"TenCancel1k", ym::STX, 10, 0},
                      HeaderlessCase{"NineThenAHeader", ym::STX, 9, 0},
                      HeaderlessCase{"DamagedOnesNotCounted", ym::SOH, 9, 12}),
    [](const auto &info) { return std::string(info.param.label); });

struct SilenceCase {
    const char *label;
    Bytes before;       // sent after data packet 3, answered with "C" (empty: nothing)
    int cut_packets;    // then packets cut short, each answered with "C" once it times out
    std::string reason;
};
void PrintTo(const SilenceCase &c, std::ostream *os) { *os << c.label; }

class ReceiveSilence : public Receive, public ::testing::WithParamInterface<SilenceCase> {};

const Bytes IMAGE5K = ym::pattern(5000, 13);
const std::vector<Bytes> PACKETS5K = ym::data_packets(IMAGE5K);

// Only errors that were all waits for a sender that said nothing more (the
// first may have cut its last packet short) name the sender; a line that
// loses bytes every time, or damages one, is still a bad line.
TEST_P(ReceiveSilence, NamedOnlyWhenEveryErrorWasSilence)
{
    const SilenceCase &c = GetParam();
    ASSERT_TRUE(line().exchange(ym::header("five.bin", "5000"), ACK_C));
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(line().exchange(PACKETS5K[k], ACK));
    int errors = 0;
    if (!c.before.empty()) {
        ASSERT_TRUE(line().exchange(c.before, "C", 1'000'000'000));
        ++errors;
    }
    for (int i = 0; i < c.cut_packets; ++i, ++errors) {
        ASSERT_TRUE(line().exchange(cut(PACKETS5K[3], 700), errors == 9 ? CAN_CAN : "C", 1'000'000'000)) << "cut " << i;
    }
    if (errors < 10) {
        ASSERT_TRUE(line().expect(std::string(9 - errors, 'C') + CAN_CAN, 4'000'000'000)) << "after " << errors;
    }
    expect_failure(c.reason);
    EXPECT_EQ(status_block(b()), erased_status());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReceiveSilence,
    ::testing::Values(SilenceCase{"AfterPacket3", {}, 0, "The sender stopped sending."},
                      SilenceCase{"CutInPacket4", {}, 1, "The sender stopped sending."},
                      SilenceCase{"EveryPacketCut", {}, 10, "Too many errors on the line."},
                      SilenceCase{"DamagedThenSilent", damaged(PACKETS5K[3], 80), 0, "Too many errors on the line."}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(Receive, SenderCancels)
{
    ASSERT_TRUE(line().exchange(ym::header("c.bin", "2048"), ACK_C));
    ASSERT_TRUE(line().exchange(PACKETS2K[0], ACK));
    // lrzsz's cancel: ten CAN and ten backspaces; none of them reaches the menu.
    line().send(std::string(10, '\x18') + std::string(10, '\x08'));
    ASSERT_TRUE(line().expect(ACK));
    expect_failure("Cancelled by the sender.");
    EXPECT_EQ(status_block(b()), erased_status());
    const Bytes first = ym::programmed({PACKETS2K[0]});
    EXPECT_EQ(b().memory().read_memory(APP_ADDR + 8, 1016), Bytes(first.begin() + 8, first.end()))
        << "what was programmed stays";
    EXPECT_TRUE(erased(b(), APP_ADDR, APP_ADDR + 8)) << "but the image cannot be started";
}

// The 256th data packet carries block 0; 128-byte packets keep the file short.
TEST_F(Receive, BlockNumbersWrap)
{
    const Bytes image = ym::pattern(258 * 128, 5);
    const std::vector<Bytes> packets = ym::data_packets(image, ym::SOH);
    ASSERT_EQ(packets[255][1], 0u);
    ASSERT_TRUE(line().exchange(ym::header("wrap.bin", std::to_string(image.size())), ACK_C));
    send_all(packets);
    end_batch();
    expect_report("wrap.bin", static_cast<std::uint32_t>(image.size()));
    EXPECT_EQ(b().memory().read_memory(APP_ADDR, image.size()), image);
}

// A size that does not fit the flash from APP_START_ADDRESS leaves it untouched.
TEST_F(ReceiveOverApp, HeaderTooLarge)
{
    ASSERT_TRUE(line().exchange(ym::header("huge.bin", "4063201"), CAN_CAN));
    expect_failure("The file is larger than the application region (4063200 bytes at most).");
    EXPECT_TRUE(b().flash_controller().log().empty());
    EXPECT_EQ(b().memory().read_memory(STATUS_ADDR, 0x400), status_before_);
}

// ---- where the plain protocol would damage flash or lose a transfer

// The field that crosses the end of the erased sectors is programmed only up
// to it; a packet that starts behind it cancels. Sector 8 keeps its contents.
TEST(ReceiveBounds, NeverProgramsUnerasedFlash)
{
    auto b = menu_board(fast_line(), false);
    const Bytes sector8 = ym::pattern(0x1000, 9);
    Bytes preload(0x40000 - APP_ADDR, 0xEE);
    preload.insert(preload.end(), sector8.begin(), sector8.end());
    b->images().load_app(preload);
    Line line(*b);
    line.send("1");
    ASSERT_TRUE(line.expect(std::string(DOWNLOAD_PROMPT) + "C"));
    b->flash_controller().clear_log();

    const std::uint32_t size = SECTOR7_END - APP_ADDR; // fills sector 7 exactly
    const Bytes image = ym::pattern(size + 2048, 4);
    std::vector<Bytes> packets = ym::data_packets(image);
    ASSERT_TRUE(line.exchange(ym::header("fill.bin", std::to_string(size)), ACK_C));
    for (std::size_t k = 0; k < 128; ++k) ASSERT_TRUE(line.exchange(packets[k], ACK)) << "packet " << k + 1;
    ASSERT_TRUE(line.exchange(packets[128], CAN_CAN));
    ASSERT_TRUE(line.expect(download_failure("The file is longer than the size in its header.") + MENU));

    EXPECT_EQ(b->memory().read_memory(APP_ADDR + 8, size - 8), Bytes(image.begin() + 8, image.begin() + size));
    EXPECT_EQ(b->memory().read_memory(SECTOR7_END, sector8.size()), sector8);
    for (const auto &op : b->flash_controller().log()) {
        EXPECT_LE(op.address + op.length, SECTOR7_END) << "operation at " << op.address;
    }
    EXPECT_EQ(status_block(*b), erased_status());
}

struct StartWordCase {
    const char *label;
    Bytes start;  // the image's first four bytes
    bool refused;
};
void PrintTo(const StartWordCase &c, std::ostream *os) { *os << c.label; }

class ReceiveStartWord : public Receive, public ::testing::WithParamInterface<StartWordCase> {};

// An image whose first word reads erased could never be started and, once
// stored, would read as a download that did not finish: refused at its first
// packet with nothing programmed, so item 3 then finds the region erased. The
// rule is on the whole word: three erased bytes are an image like any other
// (item 3 then declines it as no vector table).
TEST_P(ReceiveStartWord, ErasedOnlyWhenTheWholeWordIs)
{
    const StartWordCase &c = GetParam();
    Bytes image = ym::pattern(2048, 5);
    std::copy(c.start.begin(), c.start.end(), image.begin());
    const std::vector<Bytes> packets = ym::data_packets(image);
    ASSERT_TRUE(line().exchange(ym::header("ff.bin", "2048"), ACK_C));
    if (c.refused) {
        ASSERT_TRUE(line().exchange(packets[0], CAN_CAN));
        expect_failure("The file begins with an erased word (FFFFFFFF): an image begins with its vector table.");
        EXPECT_EQ(count_ops(b(), FlashOpKind::Program), 0u);
        line().send("3");
        ASSERT_TRUE(line().expect(std::string(APP_ERASED) + MENU));
        return;
    }
    send_all(packets);
    end_batch();
    expect_report("ff.bin", 2048);
    EXPECT_EQ(b().memory().read_memory(APP_ADDR, 2048), image);
    char declined[100];
    std::snprintf(declined, sizeof declined,
                  "No application to start: 0x00020020 holds no branch or load of the PC (%02x%02x%02x%02x).\r\n",
                  c.start[3], c.start[2], c.start[1], c.start[0]);
    line().send("3");
    ASSERT_TRUE(line().expect(std::string(declined) + MENU));
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiveStartWord,
                         ::testing::Values(StartWordCase{"Erased", {0xFF, 0xFF, 0xFF, 0xFF}, true},
                                           StartWordCase{"TopByteProgrammed", {0xFF, 0xFF, 0xFF, 0x00}, false},
                                           StartWordCase{"BottomByteProgrammed", {0x12, 0xFF, 0xFF, 0xFF}, false}),
                         [](const auto &info) { return std::string(info.param.label); });

// A second file in the batch would be erased over the first: the first is
// stored as the end of the batch stores it (first word, status block), then
// the second is refused; the report says both, and the first file starts at
// the next reset.
TEST_F(Receive, SecondFileRefusedTheFirstKept)
{
    const Bytes app = read_bytes(require_firmware_file("sample-app.bin"));
    const std::vector<Bytes> packets = ym::data_packets(app);
    const auto size = static_cast<std::uint32_t>(app.size());
    const auto &log = b().flash_controller().log();
    ASSERT_TRUE(line().exchange(ym::header("one.bin", std::to_string(size)), ACK_C));
    send_all(packets);
    ASSERT_TRUE(line().exchange({ym::EOT}, ACK_C));
    const std::size_t programmed = count_ops(b(), FlashOpKind::Program);
    EXPECT_EQ(status_block(b()), erased_status());
    ASSERT_TRUE(line().exchange(ym::header("two.bin", "100"), CAN_CAN));
    EXPECT_EQ(count_ops(b(), FlashOpKind::Program), programmed + 2) << "the first word and the status block";
    EXPECT_EQ(log[log.size() - 2].address, APP_ADDR);
    EXPECT_EQ(log[log.size() - 2].length, 8u);
    EXPECT_EQ(log.back().address, STATUS_ADDR);
    EXPECT_NE(log.back().ended, 0u) << "the CAN came before the status block was programmed";
    ASSERT_TRUE(line().expect(download_report("one.bin", size) + second_file_refused("one.bin") + MENU));
    EXPECT_EQ(line().drain(20'000'000), "");
    EXPECT_EQ(file_name(), "one.bin");
    EXPECT_EQ(status_block(b()), valid_status(size));
    EXPECT_EQ(b().memory().read_memory(APP_ADDR, 2048), ym::programmed(packets));
    EXPECT_EQ(count_ops(b(), FlashOpKind::Erase), 1u);

    b().machine().reset();
    b().line().clear_output();
    const std::string want = std::string(PROMPT) + RUNNING_APP + APP_GREETING + MENU;
    ASSERT_EQ(b().line().run_until_output(want, limits(400'000'000), 0).reason, StopReason::OutputMatched)
        << Line::hex(b().line().output());
}

// A batch without a file: acknowledged, nothing erased or programmed.
TEST_F(ReceiveOverApp, EmptyBatchTouchesNothing)
{
    ASSERT_TRUE(line().exchange(ym::end_of_batch(), ACK));
    expect_failure("The batch carried no file.");
    EXPECT_TRUE(b().flash_controller().log().empty());
    EXPECT_EQ(b().memory().read_memory(STATUS_ADDR, 0x400), status_before_);
}

// The name is read within the packet's field only: a rejected 1024-byte packet
// leaves a NUL and a size behind the header that follows (and its CRC); read
// beyond the field, that size would be taken.
TEST_F(Receive, HeaderReadWithinItsField)
{
    const std::string name(128, 'q'); // no NUL in the field
    const Bytes header = ym::packet(ym::SOH, 0, Bytes(name.begin(), name.end()));
    ASSERT_TRUE(header[131] != 0 && header[132] != 0) << "a NUL in the CRC would end the name anyway";
    Bytes stale(1024, 'z');
    const std::string tail = std::string(1, '\0') + "2048" + std::string(1, '\0');
    std::copy(tail.begin(), tail.end(), stale.begin() + 130);
    ASSERT_TRUE(line().exchange(damaged(ym::packet(ym::STX, 0, stale), 1028), "C"));
    ASSERT_TRUE(line().exchange(header, CAN_CAN));
    expect_failure("The header gives no file size (0 or not a number).");
    EXPECT_EQ(file_name(), std::string(95, 'q'));
    EXPECT_TRUE(b().flash_controller().log().empty());
}

struct FlashFailure {
    const char *label;
    FlashOpKind kind;
    int stage; // 0: the header's erase, 1: the data field, 2: the first word, 3: the status block
    std::string reason;
    bool second_file = false; // stages 2 and 3 at a second file's header, not at the end of the batch
};
void PrintTo(const FlashFailure &c, std::ostream *os) { *os << c.label; }

class ReceiveFlashFailure : public Receive, public ::testing::WithParamInterface<FlashFailure> {};

// A failed erase or data programming cancels without ACK; a failed first
// word or status block makes the result 0, also where a second file's header
// stores the first.
TEST_P(ReceiveFlashFailure, EndsTheTransfer)
{
    const FlashFailure &c = GetParam();
    auto &fc = b().flash_controller();
    if (c.stage == 0) fc.fail_nth(c.kind, 1);
    ASSERT_TRUE(line().exchange(ym::header("f.bin", "1024"), c.stage == 0 ? CAN_CAN : ACK_C));
    if (c.stage == 1) fc.fail_nth(c.kind, 1);
    if (c.stage >= 1) {
        ASSERT_TRUE(line().exchange(PACKETS2K[0], c.stage == 1 ? CAN_CAN : ACK));
    }
    if (c.stage >= 2) {
        ASSERT_TRUE(line().exchange({ym::EOT}, ACK_C));
        fc.fail_nth(c.kind, c.stage - 1);
        if (c.second_file) {
            ASSERT_TRUE(line().exchange(ym::header("two.bin", "100"), CAN_CAN));
        } else {
            ASSERT_TRUE(line().exchange(ym::end_of_batch(), ACK));
        }
    }
    expect_failure(c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Flash, ReceiveFlashFailure,
    ::testing::Values(FlashFailure{"Erase", FlashOpKind::Erase, 0, "Flash erase failed at 0x00020020."},
                      FlashFailure{"DataProgram", FlashOpKind::Program, 1, "Flash programming failed at 0x00020020."},
                      FlashFailure{"FirstWord", FlashOpKind::Program, 2, "Flash programming failed at 0x00020020."},
                      FlashFailure{"StatusBlock", FlashOpKind::Program, 3, "Flash programming failed at 0x00020000."},
                      FlashFailure{"FirstWordAtASecondFile", FlashOpKind::Program, 2,
                                   "Flash programming failed at 0x00020020.", true},
                      FlashFailure{"StatusBlockAtASecondFile", FlashOpKind::Program, 3,
                                   "Flash programming failed at 0x00020000.", true}),
    [](const auto &info) { return std::string(info.param.label); });


// ---- an EOT before the header's size has arrived

struct EarlyEndCase {
    const char *label;
    std::size_t packets; // data packets sent before the sender stops
};
void PrintTo(const EarlyEndCase &c, std::ostream *os) { *os << c.label; }

class ReceiveEarlyEnd : public Receive, public ::testing::WithParamInterface<EarlyEndCase> {};

// A sender that stops early repeats its EOT for every reply but ACK: each is
// a counted error, the tenth cancels; no status block, the first word erased.
TEST_P(ReceiveEarlyEnd, IsAFailure)
{
    const EarlyEndCase &c = GetParam();
    const Bytes image = ym::pattern(5000, 11);
    const std::vector<Bytes> packets = ym::data_packets(image);
    ASSERT_TRUE(line().exchange(ym::header("five.bin", "5000"), ACK_C));
    for (std::size_t k = 0; k < c.packets; ++k) ASSERT_TRUE(line().exchange(packets[k], ACK));
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(line().exchange({ym::EOT}, "C")) << "EOT " << i + 1;
    ASSERT_TRUE(line().exchange({ym::EOT}, CAN_CAN));
    expect_failure("The sender ended the file early (" + std::to_string(1024 * c.packets) + " of 5000 bytes).");
    EXPECT_EQ(status_block(b()), erased_status());
    EXPECT_TRUE(erased(b(), APP_ADDR, APP_ADDR + 8));
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiveEarlyEnd,
                         ::testing::Values(EarlyEndCase{"AfterPacket2Of5", 2}, EarlyEndCase{"RightAfterTheHeader", 0}),
                         [](const auto &info) { return std::string(info.param.label); });

class ReceiveStartByteHit : public Receive, public ::testing::WithParamInterface<std::uint8_t> {};

// A damaged start byte (an EOT, a NUL) costs one resend: the rest of the
// packet is dropped, the packet asked for again, and the file ends whole.
TEST_P(ReceiveStartByteHit, CostsOneResend)
{
    ASSERT_TRUE(line().exchange(ym::header("two.bin", "2048"), ACK_C));
    ASSERT_TRUE(line().exchange(PACKETS2K[0], ACK));
    Bytes hit = PACKETS2K[1];
    hit[0] = GetParam();
    ASSERT_TRUE(line().exchange(hit, "C"));
    EXPECT_EQ(b().line().input_pending(), 0u) << "the rest of the packet was dropped";
    ASSERT_TRUE(line().exchange(PACKETS2K[1], ACK));
    end_batch();
    expect_report("two.bin", 2048);
    EXPECT_EQ(b().memory().read_memory(APP_ADDR, 2048), IMAGE2K);
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiveStartByteHit, ::testing::Values(ym::EOT, std::uint8_t{0x00}),
                         [](const auto &info) { return info.param == ym::EOT ? std::string("Eot") : std::string("Nul"); });

// The header again (its ACK lost): ACK, the pause and "C" again, at once and
// with no error counted (nine damaged packets are still borne), no second erase.
TEST_F(Receive, HeaderRepeated)
{
    const Bytes header = ym::header("two.bin", "2048");
    ASSERT_TRUE(line().exchange(header, ACK_C));
    ASSERT_TRUE(line().exchange(header, ACK));
    const std::uint64_t acked = b().machine().clock().now();
    ASSERT_TRUE(line().expect("C"));
    EXPECT_GE(b().machine().clock().now() - acked, 5'000'000u) << "the pause before the C";
    const Bytes bad = damaged(PACKETS2K[0], 100);
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(line().exchange(bad, "C")) << "error " << i + 1;
    send_all(PACKETS2K);
    end_batch();
    expect_report("two.bin", 2048);
    EXPECT_EQ(b().memory().read_memory(APP_ADDR, 2048), IMAGE2K);
    EXPECT_EQ(count_ops(b(), FlashOpKind::Erase), 1u);
    EXPECT_EQ(count_ops(b(), FlashOpKind::Program), 66u);
}

// A different block 0 after the header is still refused with NAK.
TEST_F(Receive, OtherHeaderAfterTheHeaderIsRefused)
{
    ASSERT_TRUE(line().exchange(ym::header("two.bin", "2048"), ACK_C));
    ASSERT_TRUE(line().exchange(ym::header("other.bin", "2048"), "\x15"));
    send_all(PACKETS2K);
    end_batch();
    expect_report("two.bin", 2048);
    EXPECT_EQ(count_ops(b(), FlashOpKind::Erase), 1u);
}

class ReceiveNoSize : public ReceiveOverApp, public ::testing::WithParamInterface<const char *> {};

// A header without a usable size is refused before anything is erased: the
// stored application and its status block stay byte for byte.
TEST_P(ReceiveNoSize, RefusedBeforeTheErase)
{
    write_status(b(), valid_status(141));
    const Bytes before = b().memory().read_memory(0, MemoryMap::FLASH_SIZE);
    b().flash_controller().clear_log();
    ASSERT_TRUE(line().exchange(ym::header("z.bin", GetParam()), CAN_CAN));
    expect_failure("The header gives no file size (0 or not a number).");
    EXPECT_TRUE(b().flash_controller().log().empty());
    EXPECT_TRUE(b().memory().read_memory(0, MemoryMap::FLASH_SIZE) == before);
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiveNoSize, ::testing::Values("0", "", "12ab", "0x"));

// ---- after a transfer, the peer's late bytes never reach the menu

// Bytes that keep coming at gaps shorter than the quiet wait are dropped; the
// text follows only after the last of them, once the line was quiet.
TEST_F(Receive, LateBytesAfterACancelAreDropped)
{
    ASSERT_TRUE(line().exchange(ym::header("c.bin", "2048"), ACK_C));
    ASSERT_TRUE(line().exchange({ym::CAN, ym::CAN}, ACK));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(b().line().run_until_polls(LINE_QUIET_POLLS / 2, limits(1'000'000'000)).reason,
                  StopReason::PollsReached);
        EXPECT_EQ(b().line().output().size(), line().pos()) << "nothing printed while bytes still come";
        line().send("1");
    }
    const std::uint64_t last = b().sci().flag_reads();
    expect_failure("Cancelled by the sender.");
    EXPECT_GE(b().sci().flag_reads() - last, LINE_QUIET_POLLS);
}

// A good batch too: the report waits for a quiet line (a terminal program
// shows it only once its sender has ended), and an end-of-batch header sent
// again by a sender that missed its ACK is dropped.
TEST_F(Receive, AfterAGoodBatchTheReportWaitsForAQuietLine)
{
    ASSERT_TRUE(line().exchange(ym::header("two.bin", "2048"), ACK_C));
    send_all(PACKETS2K);
    ASSERT_TRUE(line().exchange({ym::EOT}, ACK_C));
    ASSERT_TRUE(line().exchange(ym::end_of_batch(), ACK));
    line().send(ym::end_of_batch());
    const std::uint64_t acked = b().sci().flag_reads();
    expect_report("two.bin", 2048);
    EXPECT_GE(b().sci().flag_reads() - acked, LINE_QUIET_POLLS);
    EXPECT_EQ(line().drain(20'000'000), "");
    EXPECT_EQ(b().memory().read_memory(APP_ADDR, 2048), IMAGE2K);
}

// The wait is bounded: a peer that never stops gets the text after
// LINE_DRAIN_MAX_BYTES (4096) dropped bytes; what it sends after that reaches
// the menu, which drops it as a burst.
TEST_F(Receive, TheWaitForAQuietLineIsBounded)
{
    ASSERT_TRUE(line().exchange(ym::header("c.bin", "2048"), ACK_C));
    line().send(std::string("\x18\x18") + std::string(LINE_DRAIN_MAX_BYTES + 3, 'x'));
    ASSERT_TRUE(line().expect(ACK + download_failure("Cancelled by the sender.") + MENU));
    // The rest reaches the menu as one burst, not as keys.
    ASSERT_TRUE(line().expect(ignored_burst(3) + MENU));
    EXPECT_EQ(line().drain(20'000'000), "");
}

} // namespace
