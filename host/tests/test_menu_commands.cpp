// The operator menu on the board: its texts byte for byte, the keys, the
// upload's start byte and refusals, the flash write test, starting the
// application, and declining an erased application region.
#include "menu_session.hpp"

namespace {

using namespace kestrel::test;
using kestrel::board::FlashOpKind;
using ymodem::Bytes;
namespace ym = kestrel::test::ymodem;

BoardOptions line_mode(kestrel::board::LineMode mode)
{
    BoardOptions o;
    o.line = mode;
    return o;
}

class MenuLine : public ::testing::TestWithParam<kestrel::board::LineMode> {};
INSTANTIATE_TEST_SUITE_P(Lines, MenuLine,
                         ::testing::Values(kestrel::board::LineMode::Fast, kestrel::board::LineMode::Paced),
                         [](const auto &info) {
                             return std::string(info.param == kestrel::board::LineMode::Fast ? "Fast" : "Paced");
                         });

// A terminal that sends CR LF for ENTER: the LF reaches the menu alone, as
// one key.
TEST_P(MenuLine, CrLfAtTheAutobootPrompt)
{
    auto b = make_board(line_mode(GetParam()), true);
    boot_to_prompt(*b);
    b->line().feed("\r\n");
    const std::string want = std::string(PROMPT) + MENU + INVALID + MENU;
    ASSERT_EQ(b->line().run_until_output(std::string(INVALID) + MENU, limits(100'000'000), 0).reason,
              StopReason::OutputMatched);
    b->machine().run_for(2'000'000);
    EXPECT_EQ(b->line().output(), want);
}

// A file sent raw into the menu is one burst: no command runs, one line
// counts the bytes, then the menu; the flash stays as it was.
TEST_P(MenuLine, ARawFileRunsNoCommand)
{
    auto b = menu_board(line_mode(GetParam()), true);
    const Bytes app = read_bytes(require_firmware_file("sample-app.bin"));
    const Bytes flash_before = b->memory().read_memory(0, MemoryMap::FLASH_SIZE);
    b->flash_controller().clear_log();
    Line line(*b);
    line.send(app);
    ASSERT_TRUE(line.expect(ignored_burst(app.size()) + MENU, 1'000'000'000));
    EXPECT_EQ(line.drain(20'000'000), "");
    EXPECT_TRUE(b->flash_controller().log().empty());
    EXPECT_TRUE(b->memory().read_memory(0, MemoryMap::FLASH_SIZE) == flash_before);
}

// A burst is dropped whole however long it is: none of the menu digits in
// the tail of 8 KiB reaches the menu as a key (the flash stays as it was).
TEST_P(MenuLine, ALongBurstIsDroppedWhole)
{
    auto b = menu_board(line_mode(GetParam()), true);
    Bytes burst = ym::pattern(8192, 17);
    for (std::size_t i = 0; i < 64; ++i) burst[burst.size() - 64 + i] = "12349"[i % 5];
    const Bytes flash_before = b->memory().read_memory(0, MemoryMap::FLASH_SIZE);
    b->flash_controller().clear_log();
    Line line(*b);
    line.send(burst);
    ASSERT_TRUE(line.expect(ignored_burst(burst.size()) + MENU, 2'000'000'000));
    EXPECT_EQ(line.drain(20'000'000), "");
    EXPECT_TRUE(b->flash_controller().log().empty());
    EXPECT_TRUE(b->memory().read_memory(0, MemoryMap::FLASH_SIZE) == flash_before);
}

// Bytes that keep coming at line speed are dropped until the line is quiet;
// a key alone after that is a key again.
TEST(Menu, ABurstLastsUntilTheLineIsQuiet)
{
    auto b = menu_board(fast_line(), true);
    Line line(*b);
    for (int i = 0; i < 3; ++i) {
        line.send("99");
        ASSERT_EQ(b->line().run_until_polls(LINE_QUIET_POLLS / 2, limits(1'000'000'000)).reason,
                  StopReason::PollsReached);
        EXPECT_EQ(b->line().output().size(), line.pos()) << "nothing printed while bytes still come";
    }
    ASSERT_TRUE(line.expect(ignored_burst(6) + MENU, 1'000'000'000));
    line.send("4");
    ASSERT_TRUE(line.expect(std::string("\n\r The BootLoader Version: V1.0 \n\r") + MENU));
}

// Every byte but 1, 2, 3, 4 and 9, typed one after another: the
// invalid-number text and the menu.
TEST(Menu, EveryOtherKeyIsInvalid)
{
    auto b = menu_board(fast_line(), true);
    Line line(*b);
    for (int k = 0; k < 256; ++k) {
        if (k == '1' || k == '2' || k == '3' || k == '4' || k == '9') continue;
        line.send(std::string(1, static_cast<char>(k)));
        ASSERT_TRUE(line.expect(std::string(INVALID) + MENU)) << "key " << k;
    }
    EXPECT_EQ(line.drain(2'000'000), "");
}

TEST(Menu, Version)
{
    auto b = menu_board(fast_line(), true);
    Line line(*b);
    line.send("4");
    ASSERT_TRUE(line.expect(std::string("\n\r The BootLoader Version: V1.0 \n\r") + MENU));
}

// Only "C" starts the upload; any other first byte aborts and sends nothing.
TEST(Menu, UploadAbortsOnAnyFirstByteButC)
{
    auto b = menu_board(fast_line(), true);
    write_status(*b, valid_status(141));
    Line line(*b);
    for (const char key : std::string("c\x00\x15\x06\x18x ", 7)) {
        line.send("2");
        ASSERT_TRUE(line.expect(UPLOAD_PROMPT));
        line.send(std::string(1, key));
        ASSERT_TRUE(line.expect(std::string(UPLOAD_ABORTED) + MENU)) << "key " << static_cast<int>(key);
    }
}

struct StatusCase {
    const char *label;
    std::array<std::uint32_t, 8> words;
};
void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.label; }

class UploadRefused : public ::testing::TestWithParam<StatusCase> {};

// A status block that describes no image in the application region: one line,
// the menu, and not a byte of YMODEM.
TEST_P(UploadRefused, OneLineAndTheMenu)
{
    auto b = menu_board(fast_line(), true);
    if (GetParam().words != erased_status()) write_status(*b, GetParam().words);
    Line line(*b);
    line.send("2");
    ASSERT_TRUE(line.expect(std::string(UPLOAD_REFUSED) + MENU));
    EXPECT_EQ(line.drain(30'000'000), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, UploadRefused,
    ::testing::Values(StatusCase{"Erased", erased_status()},
                      StatusCase{"WrongMark", {0x5A5A5A5B, APP_ADDR, 141, 0, 0, 0, 0, 0}},
                      StatusCase{"WrongStart", {MARK, APP_ADDR + 4, 141, 0, 0, 0, 0, 0}},
                      StatusCase{"BeyondTheFlash", {MARK, APP_ADDR, 0x003DFFE1, 0, 0, 0, 0, 0}}),
    [](const auto &info) { return std::string(info.param.label); });

// Ten cycles of check, erase and program, each followed by its pause; then
// sectors 7 and 8 are erased but for the 1024 programmed bytes.
TEST(Menu, FlashWriteTest)
{
    auto b = menu_board(fast_line(), true);
    b->flash_controller().clear_log();
    Line line(*b);
    line.send("9");
    ASSERT_TRUE(line.expect("Address:00020020, size:00020000\n\r"));
    std::uint64_t cycle_end = 0;
    for (int i = 0; i <= 10; ++i) {
        ASSERT_TRUE(line.expect(i < 10 ? "Flash Start Addr Check\r\n" : MENU, 500'000'000)) << "cycle " << i;
        if (i > 0) {
            EXPECT_GE(b->machine().clock().now() - cycle_end, 10'000'000u) << "pause after cycle " << i - 1;
        }
        if (i == 10) break;
        ASSERT_TRUE(line.expect("Fapi_BlockErase\n\rFapi_BlockProgram\n\r", 500'000'000));
        cycle_end = b->machine().clock().now();
    }
    EXPECT_EQ(line.drain(2'000'000), "");
    EXPECT_EQ(count_ops(*b, FlashOpKind::Erase), 20u);
    EXPECT_EQ(count_ops(*b, FlashOpKind::Program), 320u);
    EXPECT_EQ(status_block(*b), erased_status());
    Bytes pattern(1024);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(b->memory().read_memory(APP_ADDR, 1024), pattern);
    EXPECT_TRUE(erased(*b, APP_ADDR + 1024, 0x00060000));
}

// Item 3 starts what --app placed (no status block needed) and the menu
// comes back when it returns.
TEST(Menu, ExecuteRunsTheApplicationAndReturns)
{
    auto b = menu_board(fast_line(), true);
    ASSERT_EQ(status_block(*b), erased_status());
    Line line(*b);
    line.send("3");
    ASSERT_TRUE(line.expect(std::string(RUNNING_NOW) + APP_GREETING + MENU));
}

struct FirstWordCase {
    const char *label;
    std::string source; // assembled at APP_START_ADDRESS; empty: `raw` is stored
    Bytes raw;          // empty too: the region stays erased
    bool starts;
};
void PrintTo(const FirstWordCase &c, std::ostream *os) { *os << c.label; }

class FirstWord : public ::testing::TestWithParam<FirstWordCase> {
protected:
    // A board whose application region holds the case's image.
    std::unique_ptr<Board> board(bool in_menu)
    {
        const FirstWordCase &c = GetParam();
        std::unique_ptr<Board> b = in_menu ? menu_board(fast_line(), false) : make_board(fast_line(), false);
        const Bytes image = c.source.empty() ? c.raw : assemble(c.source, APP_ADDR);
        if (!image.empty())
            b->images().load_app(image);
        return b;
    }
    std::string declined()
    {
        const FirstWordCase &c = GetParam();
        if (c.source.empty() && c.raw.empty()) return APP_ERASED;
        if (std::all_of(c.raw.begin(), c.raw.begin() + 4, [](std::uint8_t x) { return x == 0xFF; })) return APP_INCOMPLETE;
        char line[100];
        std::snprintf(line, sizeof line, "No application to start: 0x00020020 holds no branch or load of the PC (%02x%02x%02x%02x).\r\n",
                      c.raw[3], c.raw[2], c.raw[1], c.raw[0]);
        return line;
    }
};

// Autoboot starts only what begins like a vector table; anything else is
// declined with one line and the menu follows.
TEST_P(FirstWord, Autoboot)
{
    auto b = board(false);
    const std::string want = std::string(PROMPT) + (GetParam().starts ? RUNNING_APP : declined()) + MENU;
    ASSERT_EQ(b->line().run_until_output(want, limits(400'000'000), 0).reason, StopReason::OutputMatched)
        << Line::hex(b->line().output());
    EXPECT_EQ(b->line().output(), want);
}

TEST_P(FirstWord, MenuItem3)
{
    auto b = board(true);
    Line line(*b);
    line.send("3");
    ASSERT_TRUE(line.expect((GetParam().starts ? std::string(RUNNING_NOW) : declined()) + MENU));
}

Bytes incomplete_image()
{
    Bytes b(128, 0xFF);
    b[124] = 0x01;
    return b;
}

// The image's entry returns at once (to the menu).
const std::string BRANCH = "b 1f\n.space 28\n1: bx lr\n";
const std::string LOAD_PC = "ldr pc, [pc, #24]\n.space 28\n.word 1f\n1: bx lr\n";
const std::string LOAD_PC_DOWN = "ldr pc, [pc, #-4]\n.word 1f\n1: bx lr\n"; // offset subtracted

INSTANTIATE_TEST_SUITE_P(
    Table, FirstWord,
    ::testing::Values(FirstWordCase{"Erased", "", {}, false}, FirstWordCase{"Branch", BRANCH, {}, true},
                      FirstWordCase{"LoadPc", LOAD_PC, {}, true},
                      FirstWordCase{"LoadPcDown", LOAD_PC_DOWN, {}, true},
                      FirstWordCase{"FlashTestPattern", "", {0x00, 0x01, 0x02, 0x03}, false},
                      // An unfinished download: its first 64-bit word held back, the last word of the
                      // first 128-byte field stored.
                      FirstWordCase{"Incomplete", "", incomplete_image(), false},
                      FirstWordCase{"ElfHeader", "", {0x7F, 'E', 'L', 'F', 1, 1, 1, 0}, false},
                      FirstWordCase{"Zero", "", {0, 0, 0, 0}, false},
                      // Erased but for one byte: judged on the whole word, not as erased.
                      FirstWordCase{"ErasedButTheTopByte", "", {0xFF, 0xFF, 0xFF, 0x00}, false},
                      FirstWordCase{"ErasedButTheBottomByte", "", {0x00, 0xFF, 0xFF, 0xFF}, false},
                      FirstWordCase{"BranchWithLink", "", {0x06, 0x00, 0x00, 0xEB}, false},
                      FirstWordCase{"LoadOtherRegister", "", {0x18, 0x00, 0x9F, 0xE5}, false}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
