// The flash module of the real firmware on the virtual board: the sector table
// and placement check, erase, program, read-back and verify through our flash
// library layer against the flash controller model, and their faults. Every
// board here is strict: a flash fetch or read while a command runs, or a NOR
// rule broken, stops the call and fails the test.
#include "board.hpp"
#include "flash_controller.hpp"
#include "harness.hpp"

#include "HL_reg_map.h"
#include "bl_flash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace kestrel::board;
using namespace std::chrono_literals;

// Sector 7 opens with the 32-byte status block and the image starts right behind it at APP. Both
// share one sector, so an erase that begins at APP clears the status block as well.
constexpr std::uint32_t ROW7 = 0x00020000u;
constexpr std::uint32_t APP = 0x00020020u;
// RAM well above the firmware's variables, free for read-back buffers.
constexpr std::uint32_t SCRATCH = 0x08060000u;
constexpr std::uint32_t ERASE_SECTOR = 6u; // Fapi_EraseSector

// One sector erase is 4 to 22 million cycles; ten sectors stay below 400 million.
const Limits SHORT{50'000'000ull, 60s};
const Limits LONG{400'000'000ull, 180s};

// offsetof yields a size_t, while the controller model takes 32-bit register offsets; the cast
// keeps the narrowing in one place.
std::uint32_t fmc_offset(std::size_t o) { return static_cast<std::uint32_t>(o); }

// The device's 32 sectors as the flash controller model knows them.
constexpr const auto &device_rows = FLASH_SECTORS;

// The firmware booted to its autoboot prompt, after main has copied the
// RAM-resident flash code; flash above the bootloader erased.
class FlashOnBoard : public ::testing::Test {
protected:
    // SetUp asks for the options through this virtual, so a derived fixture can change the board
    // before it is built. The call must not move into a constructor, where an override would not
    // be reached.
    virtual BoardOptions options() const
    {
        BoardOptions o;
        o.line = LineMode::Fast;
        return o;
    }

    std::unique_ptr<Board> board_;
    Board &board() { return *board_; }

    // Builds a fresh board for each test and runs it up to the prompt. The log is cleared last, so
    // every operation a test finds there was caused by the test itself.
    void SetUp() override
    {
        board_ = kestrel::test::make_board(options(), false);
        kestrel::test::boot_to_prompt(*board_);
        fmc().clear_log();
    }

    FlashController &fmc() { return board().flash_controller(); }

    // Runs one firmware function on the emulated machine, looked up by symbol name, and returns
    // its r0. A run that does not end normally marks the test failed but still returns r0, so
    // tests that want the board to stop must use machine().call directly.
    std::uint32_t call(const char *name, const std::vector<std::uint32_t> &args, const Limits &limits = SHORT)
    {
        const CallResult c = board().machine().call(board().images().address_of(name), args, limits);
        EXPECT_TRUE(c.ok()) << name << ": " << c.run;
        return c.r0;
    }
    std::uint8_t global8(const char *name)
    {
        return board().memory().read_memory(board().images().address_of(name), 1)[0];
    }
    std::uint32_t global32(const char *name) { return board().memory().read_u32(board().images().address_of(name)); }

    std::uint32_t tab() { return board().images().address_of("tab_1024"); }
    // A pattern with no 0xFF byte in the 1024-byte buffer `tab_1024`.
    std::vector<std::uint8_t> fill_tab()
    {
        // The remainder of 251 is at most 250, so no byte equals the erased value 0xFF and an
        // unprogrammed byte cannot pass as data. For example i = 35 gives 248 and i = 36 gives 255
        // % 251 = 4. The pattern repeats only after 251 bytes, so a 32-byte chunk written to a
        // neighbouring chunk's place shows up too.
        std::vector<std::uint8_t> data(1024);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>((i * 7u + 3u) % 251u);
        // The pattern goes into the firmware's own RAM buffer, and the returned copy is what tests
        // compare flash with afterwards.
        board().memory().write_memory(tab(), data);
        return data;
    }

    // Picks one kind of operation out of the controller's log and keeps the order of issue. The
    // const_cast is there because fmc() is not const; the log is only read.
    std::vector<FlashOp> ops(FlashOpKind kind) const
    {
        std::vector<FlashOp> out;
        for (const FlashOp &op : const_cast<FlashOnBoard *>(this)->fmc().log())
            if (op.kind == kind)
                out.push_back(op);
        return out;
    }
    std::vector<std::uint32_t> program_sizes() const
    {
        std::vector<std::uint32_t> out;
        for (const FlashOp &op : ops(FlashOpKind::Program))
            out.push_back(op.length);
        return out;
    }
    // Initialising a bank leaves a SectorEnable entry in the log, so this list shows which banks
    // were initialised, in what order and how often.
    std::vector<std::uint32_t> enabled_banks() const
    {
        std::vector<std::uint32_t> out;
        for (const FlashOp &op : ops(FlashOpKind::SectorEnable))
            out.push_back(op.bank);
        return out;
    }
    // Looks at the flash array from the host side, so no firmware runs. A length of 0 gives true,
    // which the refused erase cases rely on.
    bool erased(std::uint32_t address, std::uint32_t length)
    {
        const std::uint8_t *f = board().memory().flash() + address;
        return std::all_of(f, f + length, [](std::uint8_t b) { return b == 0xFF; });
    }
    // Reads a controller register through the model, without running firmware, so it also works
    // while a command is in progress. If the model refuses the read, the expectation fails and the
    // result is 0.
    std::uint32_t fmc_reg(std::size_t offset)
    {
        std::uint32_t v = 0;
        EXPECT_TRUE(fmc().read(fmc_offset(offset), 4, v));
        return v;
    }
};

// ---------------------------------------------------------------------------
TEST_F(FlashOnBoard, SizeQueriesAndTheSectorTableInRam)
{
    EXPECT_EQ(call("BLInternalFlashFirstSectorSizeGet", {}), 0x4000u);
    EXPECT_EQ(call("BLInternalFlashSizeGet", {}), 0x00400000u);
    // The table as main's copy left it: 32 rows of five words, the device's geometry.
    ASSERT_EQ(device_rows.size(), 32u);
    // Each row is five 32-bit words, hence the step of 20 bytes: row 7 starts at table + 140, its
    // length is at + 144 and its bank at + 148.
    const std::uint32_t table = board().images().address_of("flash_sector");
    for (std::uint32_t i = 0; i < 32; ++i) {
        SCOPED_TRACE(i);
        const FlashSector &s = device_rows[i];
        EXPECT_EQ(board().memory().read_u32(table + i * 20), s.start);
        EXPECT_EQ(board().memory().read_u32(table + i * 20 + 4), s.length);
        EXPECT_EQ(board().memory().read_u32(table + i * 20 + 8), s.bank);
        EXPECT_EQ(board().memory().read_u32(table + i * 20 + 12), s.number);
        EXPECT_EQ(board().memory().read_u32(table + i * 20 + 16), FLASH_WRAPPER_BASE);
    }
}

// An accepted range has to start in the image area and end within flash. The size is checked even
// when the start is good, and the start even when the size is 0.
TEST_F(FlashOnBoard, PlacementCheck)
{
    struct Case {
        std::uint32_t address, size, accepted;
    };
    // The limits follow from APP: 0x00020020 + 0x003DFFE0 is exactly 0x00400000. With size
    // 0xFFFFFFF0 the 32-bit sum wraps to 0x00020010, which looks like a valid end, so a plain
    // comparison of the sum would accept it. The last row does not wrap, its start simply lies
    // beyond flash.
    const Case cases[] = {
        {APP, 0u, 1},                 // zero size
        {APP, 0x003DFFE0u, 1},        // ends exactly at 4 MiB
        {APP, 0x003DFFE1u, 0},        // one byte beyond
        {APP, 0xFFFFFFF0u, 0},        // address + size wraps around 32 bits
        {ROW7, 16u, 0},               // the status block
        {0x00020024u, 16u, 0},        // inside sector 7, aligned, not the image start
        {0x00000000u, 16u, 0},        // the bootloader
        {0x00400000u, 0u, 0},         // in no sector
        {0xFFFFFFE0u, 0x10u, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " + " << c.size);
        EXPECT_EQ(call("BLInternalFlashStartAddrCheck", {c.address, c.size}), c.accepted);
    }
    EXPECT_TRUE(fmc().log().empty()) << "the check touches no flash";
}

// ---------------------------------------------------------------------------
struct EraseCase {
    const char *what;
    std::uint32_t address, size;
    std::uint32_t result;
    // Indices into device_rows, both inclusive. With -1 the expected span stays empty.
    int first_row, last_row;       // rows erased, in order; -1: none
    // Looked at only when result is 0; the refused cases fill in zeros.
    std::uint32_t start_bank, end_bank;
};
void PrintTo(const EraseCase &c, std::ostream *os) { *os << c.what; }

// FlashOnBoard already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class FlashErase : public FlashOnBoard, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(FlashErase, ErasesTheRowsTheRangeTouchesAndNothingElse)
{
    const EraseCase &c = GetParam();
    // Everything above the bootloader programmed, as far as content goes.
    std::fill(board().memory().flash() + 0x00018000u, board().memory().flash() + FlashController::FLASH_BYTES, 0x00);
    // The copy covers all of flash, bootloader included, so an erase in the wrong place shows
    // wherever it lands. Because of the 0x00 fill, a sector the firmware missed cannot look erased
    // by chance.
    const std::vector<std::uint8_t> before(board().memory().flash(),
                                           board().memory().flash() + FlashController::FLASH_BYTES);

    EXPECT_EQ(call("Fapi_BlockErase", {c.address, c.size}, LONG), c.result);

    std::vector<std::uint32_t> want_rows, got_rows;
    // For a refused range both ends stay 0: the erased check and the comparison below the span
    // then cover nothing, and the comparison above it covers the whole flash.
    std::uint32_t span_start = 0, span_end = 0;
    if (c.first_row >= 0) {
        span_start = device_rows[c.first_row].start;
        // The span ends where the last row ends, not where the requested range ends. Case two_rows
        // asks for 0x00020020 to 0x00040020, which reaches 32 bytes into row 8, so that whole
        // sector is expected to go.
        span_end = device_rows[c.last_row].start + device_rows[c.last_row].length;
        for (int r = c.first_row; r <= c.last_row; ++r)
            want_rows.push_back(device_rows[r].start);
    }
    for (const FlashOp &op : ops(FlashOpKind::Erase)) {
        got_rows.push_back(op.address);
        EXPECT_EQ(op.status, 0u);
    }
    // Comparing the vectors checks order and count as well: a sector erased twice or out of turn
    // fails here.
    EXPECT_EQ(got_rows, want_rows);
    // Every byte of the erased rows reads 0xFF, every other byte is as before.
    EXPECT_TRUE(erased(span_start, span_end - span_start));
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + span_start, board().memory().flash()));
    EXPECT_TRUE(std::equal(before.begin() + span_end, before.end(), board().memory().flash() + span_end));
    // The range starts at APP, behind the status block, but a sector can only be erased whole, so
    // the 32 bytes before APP go with it.
    if (c.first_row >= 0 && c.first_row <= 7 && c.last_row >= 7) {
        EXPECT_TRUE(erased(ROW7, 32)) << "the status block is cleared too";
    }

    if (c.result == 0) {
        // Each bank from the first to the last is expected to be enabled exactly once, in rising
        // order; into_bank1 gives {0, 1}.
        std::vector<std::uint32_t> banks;
        for (std::uint32_t b = c.start_bank; b <= c.end_bank; ++b)
            banks.push_back(b);
        EXPECT_EQ(enabled_banks(), banks);
        EXPECT_EQ(global8("g_ucStartBank"), c.start_bank);
        EXPECT_EQ(global8("g_ucEndBank"), c.end_bank);
        EXPECT_EQ(global32("g_ulBankInitialized"), 1u);
        EXPECT_EQ(fmc_reg(offsetof(flashWBASE_t, Fmac)) & FLASH_FMAC_BANK, c.end_bank) << "last bank stays active";
    } else {
        // The range is checked before any bank is touched, so a refusal leaves neither a log entry
        // nor the initialised flag behind.
        EXPECT_TRUE(fmc().log().empty()) << "a refused range initialises nothing";
        EXPECT_EQ(global32("g_ulBankInitialized"), 0u);
    }
}

// The bank boundary is tested to the byte: 0x00020020 + 0x001DFFE0 is 0x00200000, the first
// address of bank 1, so row 15 is the last one touched, and one byte more brings in row 16. A size
// of 0 still erases the sector that holds the address, but is refused when the address lies in no
// sector.
INSTANTIATE_TEST_SUITE_P(
    Ranges, FlashErase,
    ::testing::Values(EraseCase{"two_rows", APP, 0x20000u, 0, 7, 8, 0, 0},
                      EraseCase{"part_of_row7", APP, 1500u, 0, 7, 7, 0, 0},
                      EraseCase{"empty", APP, 0u, 0, 7, 7, 0, 0},
                      EraseCase{"to_end_of_bank0", APP, 0x001DFFE0u, 0, 7, 15, 0, 0},
                      EraseCase{"into_bank1", APP, 0x001DFFE1u, 0, 7, 16, 0, 1},
                      EraseCase{"last_row", 0x003E0000u, 0x100u, 0, 31, 31, 1, 1},
                      EraseCase{"starts_beyond", 0x00400000u, 0u, BL_FLASH_ERR_RANGE, -1, -1, 0, 0},
                      EraseCase{"ends_beyond", 0x003E0000u, 0x20001u, BL_FLASH_ERR_RANGE, -1, -1, 0, 0},
                      EraseCase{"wraps", 0xFFFFFF00u, 0x200u, BL_FLASH_ERR_RANGE, -1, -1, 0, 0}),
    [](const auto &info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------
struct ProgramCase {
    const char *what;
    std::uint32_t size;
    // Lengths of the program commands expected, in order of issue.
    std::vector<std::uint32_t> commands;
};
void PrintTo(const ProgramCase &c, std::ostream *os) { *os << c.what; }

class FlashProgram : public FlashOnBoard, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(FlashProgram, ChunksOf32AfterAnEraseWithoutSecondInitialisation)
{
    const ProgramCase &c = GetParam();
    // The erase does two things for this test: it makes the sector programmable and it leaves bank
    // 0 initialised, so the program call after it has no reason to initialise again.
    ASSERT_EQ(call("Fapi_BlockErase", {APP, 1024u}, LONG), 0u);
    const std::vector<std::uint8_t> data = fill_tab();
    // Without this the erase's own SectorEnable entry would still be in the log and the check for
    // a second initialisation would fail.
    fmc().clear_log();

    EXPECT_EQ(call("Fapi_BlockProgram", {APP, tab(), c.size}), 0u);
    EXPECT_EQ(program_sizes(), c.commands);
    EXPECT_TRUE(enabled_banks().empty()) << "initialised again after the erase";
    // Follows the commands through flash, each having to start where the one before ended. For 40
    // bytes that is 32 at 0x00020020, then 8 at 0x00020040, ending at 0x00020048.
    std::uint32_t at = APP;
    for (const FlashOp &op : ops(FlashOpKind::Program)) {
        EXPECT_EQ(op.address, at);
        EXPECT_EQ(op.status, 0u);
        at += op.length;
    }
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.size, board().memory().flash() + APP));
    // The erase cleared the whole sector, so the 64 bytes behind the block are 0xFF unless a chunk
    // was rounded up or one too many was written.
    EXPECT_TRUE(erased(APP + c.size, 64)) << "programmed beyond the block";
    // The firmware's own comparison has to agree with the host's; for the size of 0 it has nothing
    // to compare and returns 0.
    EXPECT_EQ(call("Flash_Program_Check", {APP, tab(), c.size}), 0u);
}

// 1024 bytes make 32 full commands, 40 bytes make one full command and a rest of 8, and 0 bytes
// make none while still returning success.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FlashProgram,
    ::testing::Values(ProgramCase{"packet_1k", 1024u, std::vector<std::uint32_t>(32, 32u)},
                      ProgramCase{"forty", 40u, {32u, 8u}},
                      ProgramCase{"nothing", 0u, {}}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(FlashOnBoard, FirstProgramAfterStartInitialisesBank0Once)
{
    const std::vector<std::uint8_t> data = fill_tab();
    // No erase comes first here, so the program call itself finds the flag at 0 and has to
    // initialise the bank. The second call finds it at 1 and goes straight to programming, which
    // is why the log still holds a single enable.
    EXPECT_EQ(global32("g_ulBankInitialized"), 0u);
    EXPECT_EQ(call("Fapi_BlockProgram", {APP, tab(), 32u}), 0u);
    EXPECT_EQ(enabled_banks(), std::vector<std::uint32_t>{0u});
    EXPECT_EQ(global32("g_ulBankInitialized"), 1u);
    EXPECT_EQ(call("Fapi_BlockProgram", {APP + 32u, tab() + 32u, 32u}), 0u);
    EXPECT_EQ(enabled_banks(), std::vector<std::uint32_t>{0u}) << "initialised a second time";
    EXPECT_EQ(program_sizes(), (std::vector<std::uint32_t>{32u, 32u}));
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 64, board().memory().flash() + APP));
}

TEST_F(FlashOnBoard, FailedLibraryInitialisationIsReported)
{
    // A command still running keeps the library from initialising.
    EXPECT_EQ(call("Fapi_setActiveFlashBank", {0u}), 0u);
    EXPECT_EQ(call("Fapi_enableMainBankSectors", {0xFFFFu}), 0u);
    // The asynchronous call returns while the erase is still running. It works on sector 8, away
    // from the sector that the calls below are aimed at.
    EXPECT_EQ(call("Fapi_issueAsyncCommandWithAddress", {ERASE_SECTOR, 0x00040000u}), 0u);
    ASSERT_TRUE(fmc().busy());
    fill_tab();
    EXPECT_EQ(call("Fapi_BlockProgram", {APP, tab(), 32u}), BL_FLASH_ERR_INIT);
    EXPECT_EQ(call("Fapi_BlockErase", {APP, 0u}), BL_FLASH_ERR_INIT);
    // The flag stays 0 after a failed attempt, so the bank is not taken for initialised.
    EXPECT_EQ(global32("g_ulBankInitialized"), 0u);
    EXPECT_TRUE(ops(FlashOpKind::Program).empty());
    EXPECT_EQ(ops(FlashOpKind::Erase).size(), 1u) << "only the command issued by hand";
}

TEST_F(FlashOnBoard, UpdateStatusProgramIssuesOneCommand)
{
    ASSERT_EQ(call("Fapi_BlockErase", {APP, 0u}, LONG), 0u);
    const std::vector<std::uint8_t> data = fill_tab();
    struct Case {
        std::uint32_t address, size, programmed;
    };
    // One call issues one command, and a request for 32 bytes programs only the first 16; the
    // caller cannot count on the rest being written.
    for (const Case c : {Case{ROW7, 32u, 16u}, Case{0x00020100u, 8u, 8u}}) {
        SCOPED_TRACE(c.size);
        fmc().clear_log();
        EXPECT_EQ(call("Fapi_UpdateStatusProgram", {c.address, tab(), c.size}), 0u);
        EXPECT_EQ(program_sizes(), std::vector<std::uint32_t>{c.programmed});
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.programmed, board().memory().flash() + c.address));
        // Checks from the end of the command to the next 32-byte boundary: 16 bytes up to
        // 0x00020020 in the first case, 24 bytes up to 0x00020120 in the second.
        EXPECT_TRUE(erased(c.address + c.programmed, 32u - c.programmed % 32u));
    }
}

// Code that has run from flash and is then rewritten by flash commands runs
// anew. The entry lies 16 bytes into the programmed word and far into its
// sector, so that dropping only the start of either range leaves the old
// translation in place; erased, without a program behind, it no longer runs.
TEST_F(FlashOnBoard, CodeRewrittenByFlashCommandsRunsAnew)
{
    constexpr std::uint32_t CODE = 0x00030000u, ENTRY = CODE + 16u;
    constexpr std::uint32_t NOP = 0xE320F000u, BX_LR = 0xE12FFF1Eu, MOV_R0 = 0xE3A00000u;
    const auto function_returning = [](std::uint32_t result) {
        // ENTRY is 16 bytes in, which is word 4, the MOV. The result is placed in the low bits of
        // that instruction, so result 2 gives 0xE3A00002, mov r0, #2, followed by the return.
        const std::uint32_t words[8] = {NOP, NOP, NOP, NOP, MOV_R0 | result, BX_LR, NOP, NOP};
        std::vector<std::uint8_t> bytes(sizeof words);
        std::memcpy(bytes.data(), words, sizeof words);
        return bytes;
    };
    // The two rounds differ only in the value returned. If the second round still ran the
    // translation made in the first, r0 would be 1 instead of 2.
    for (const std::uint32_t result : {1u, 2u}) {
        SCOPED_TRACE(result);
        ASSERT_EQ(call("Fapi_BlockErase", {CODE, 32u}, LONG), 0u);
        board().memory().write_memory(SCRATCH, function_returning(result));
        ASSERT_EQ(call("Fapi_BlockProgram", {CODE, SCRATCH, 32u}), 0u);
        for (int run = 0; run < 2; ++run) { // the second run finds the code translated
            const CallResult c = board().machine().call(ENTRY, {}, SHORT);
            ASSERT_TRUE(c.ok()) << c.run;
            EXPECT_EQ(c.r0, result) << "run " << run;
        }
    }
    ASSERT_EQ(call("Fapi_BlockErase", {CODE, 32u}, LONG), 0u);
    const CallResult erased = board().machine().call(ENTRY, {}, SHORT);
    // Running erased flash may stop the board or end in some other way, and either is accepted.
    // Only a normal return with 2, the value of the last code programmed, proves that old code was
    // run.
    EXPECT_FALSE(erased.ok() && erased.r0 == 2u) << "the erased code ran as before: " << erased.run;
}

TEST_F(FlashOnBoard, BlockReadCopiesInChunksOf16)
{
    // The chunks are counted by how often the program counter reaches the library's read function.
    const std::uint32_t read_call = board().images().address_of("Fapi_doMarginReadByByte");
    board().debugger().watch_pc(read_call);
    struct Case {
        std::uint32_t size, chunks;
    };
    for (const Case c : {Case{20u, 2u}, Case{16u, 1u}, Case{17u, 2u}, Case{0u, 0u}}) {
        SCOPED_TRACE(c.size);
        // The buffer is larger than the biggest request and filled afresh each time, so a last
        // chunk rounded up to 16 bytes shows: for 17 bytes it would overwrite bytes 17 to 31.
        board().memory().write_memory(SCRATCH, std::vector<std::uint8_t>(48, 0xA5));
        const std::uint64_t hits = board().debugger().pc_hits(read_call);
        // Destination first, source second; the source is the bootloader's own code.
        EXPECT_EQ(call("Fapi_BlockRead", {SCRATCH, 0x00000100u, c.size}), 0u);
        // The hit counter runs on over all cases, so only the difference belongs to this call. 20
        // bytes are read as 16 + 4, 17 as 16 + 1, and 0 bytes without a single read.
        EXPECT_EQ(board().debugger().pc_hits(read_call) - hits, c.chunks);
        const std::vector<std::uint8_t> got = board().memory().read_memory(SCRATCH, 48);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + c.size, board().memory().flash() + 0x100));
        EXPECT_TRUE(std::all_of(got.begin() + c.size, got.end(), [](std::uint8_t b) { return b == 0xA5; }));
    }
}

TEST_F(FlashOnBoard, EraseAndProgramChecks)
{
    ASSERT_EQ(call("Fapi_BlockErase", {APP, 0u}, LONG), 0u);
    fill_tab();
    ASSERT_EQ(call("Fapi_BlockProgram", {0x00020100u, tab(), 8u}), 0u);
    struct Case {
        const char *op;
        // Arguments in call order. Flash_Erase_Check needs only address and size, so its rows
        // carry 0 for c.
        std::uint32_t a, b, c, result;
    };
    const std::uint32_t t = tab();
    // Only the words at 0x00020100 and 0x00020104 are programmed. A check of 0x104 bytes from ROW7
    // takes in the first of them and returns 2. Comparing 0x00020104 with the start of the buffer
    // sets bytes 4 to 7 of the pattern against bytes 0 to 3, and returns 1.
    const Case cases[] = {
        {"Flash_Erase_Check", ROW7, 0x100u, 0, 0},          // erased
        {"Flash_Erase_Check", ROW7, 0x104u, 0, 2},          // the last word is programmed
        {"Flash_Erase_Check", 0x00020100u, 3u, 0, 0},        // no whole word
        {"Flash_Program_Check", 0x00020100u, t, 8u, 0},      // just programmed
        {"Flash_Program_Check", 0x00020100u, t, 0u, 0},
        {"Flash_Program_Check", 0x00020104u, t, 4u, 1},      // one differing word
        {"Flash_Program_Check", 0x00020100u, t, 12u, 1},     // the third word is erased
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.op << std::hex << " " << c.a << " " << c.b << " " << c.c);
        EXPECT_EQ(call(c.op, {c.a, c.b, c.c}), c.result);
    }
}

TEST_F(FlashOnBoard, Callbacks)
{
    ASSERT_EQ(call("Fapi_BlockErase", {APP, 0u}, LONG), 0u);
    const std::uint32_t sector = fmc_reg(offsetof(flashWBASE_t, FsmSector));
    // The erased flags of the sectors start at bit 8 of the register, so sector 7 is bit 15, or
    // 0x8000.
    EXPECT_EQ(sector & FLASH_FSMSECTOR_SECT_ERASED, 1u << (8 + 7)) << "sector 7 reported erased";
    // Sets bits outside the erased flags, so that a callback which wrote 0 to the whole register
    // would be noticed.
    ASSERT_TRUE(fmc().write(fmc_offset(offsetof(flashWBASE_t, FsmSector)), 4, sector | 0x0F0000A5u));
    // Enables no sectors first, so that the 0xFFFF read from Fbse below has to come from the
    // callback.
    EXPECT_EQ(call("Fapi_enableMainBankSectors", {0u}), 0u);
    EXPECT_EQ(call("Fapi_setupBankSectorEnable", {}), 0u);
    EXPECT_EQ(fmc_reg(offsetof(flashWBASE_t, FsmSector)), 0x0F0000A5u) << "only SECT_ERASED is cleared";
    EXPECT_EQ(fmc_reg(offsetof(flashWBASE_t, Fbse)), 0xFFFFu);

    // The two registers get values other than 0, so that the zeros read afterwards show that the
    // callback cleared them.
    ASSERT_TRUE(fmc().write(fmc_offset(offsetof(flashWBASE_t, FsmSector1)), 4, 0x1234u));
    ASSERT_TRUE(fmc().write(fmc_offset(offsetof(flashWBASE_t, FsmSector2)), 4, 0x5678u));
    EXPECT_EQ(call("Fapi_enableMainBankSectors", {0u}), 0u);
    EXPECT_EQ(call("Fapi_setupEepromSectorEnable", {}), 0u);
    EXPECT_EQ(fmc_reg(offsetof(flashWBASE_t, FsmSector1)), 0u);
    EXPECT_EQ(fmc_reg(offsetof(flashWBASE_t, FsmSector2)), 0u);
    EXPECT_EQ(fmc_reg(offsetof(flashWBASE_t, Fbse)), 0xFFFFu);

    EXPECT_EQ(call("Fapi_serviceWatchdogTimer", {}), 0u);
}

// ---------------------------------------------------------------------------
struct FaultCase {
    const char *what;
    FlashOpKind inject;         // Erase or Program; SectorEnable: nothing injected
    // Counts commands of the injected kind from 1: with 2, the first succeeds and the second
    // fails.
    unsigned nth;
    // Status bits the failing command leaves behind. With 0 the command fails without any status,
    // and only the read-back of the data can reveal it.
    std::uint32_t bits;
    const char *op;
    std::uint32_t address, size;
    std::uint32_t result;
    std::size_t commands;       // commands of the op's kind issued
};
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.what; }

class FlashFault : public FlashOnBoard, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FlashFault, ReportedAsNonZeroAndNoHang)
{
    const FaultCase &c = GetParam();
    const bool erase = std::string(c.op) == "Fapi_BlockErase";
    // Program commands need erased flash, so that is prepared before the fault is armed. 2048
    // bytes from APP stay within sector 7.
    if (!erase) {
        ASSERT_EQ(call("Fapi_BlockErase", {APP, 2048u}, LONG), 0u);
    }
    fill_tab();
    // Drops the preparing erase from the log; the count of commands below must hold only what the
    // tested call issued.
    fmc().clear_log();
    if (c.inject != FlashOpKind::SectorEnable)
        fmc().fail_nth(c.inject, c.nth, c.bits);
    const std::vector<std::uint32_t> args =
        erase ? std::vector<std::uint32_t>{c.address, c.size} : std::vector<std::uint32_t>{c.address, tab(), c.size};
    // The failing command has to be the last one issued. With the third program failing, the log
    // holds 3 commands although 1024 bytes would take 32.
    EXPECT_EQ(call(c.op, args, LONG), c.result);
    EXPECT_EQ(ops(erase ? FlashOpKind::Erase : FlashOpKind::Program).size(), c.commands)
        << "goes on after the failure";
}

constexpr std::uint32_t DEFAULT_BITS = FlashController::DEFAULT_FAILURE_BITS;
// The ten sectors are rows 7 to 16, the range that reaches one byte into bank 1. For
// update_status_refused, 12 bytes from 0x00020038 end at 0x00020044 and so cross the 32-byte
// boundary at 0x00020040.
INSTANTIATE_TEST_SUITE_P(
    Faults, FlashFault,
    ::testing::Values(
        FaultCase{"second_erase_fails", FlashOpKind::Erase, 2, DEFAULT_BITS, "Fapi_BlockErase", APP, 0x20000u,
                  BL_FLASH_ERR_FSM, 2},
        FaultCase{"first_of_ten_erases_fails", FlashOpKind::Erase, 1, DEFAULT_BITS, "Fapi_BlockErase", APP,
                  0x001DFFE1u, BL_FLASH_ERR_FSM, 1},
        FaultCase{"third_program_fails", FlashOpKind::Program, 3, DEFAULT_BITS, "Fapi_BlockProgram", APP, 1024u,
                  BL_FLASH_ERR_FSM, 3},
        FaultCase{"program_fails_with_other_bits", FlashOpKind::Program, 1,
                  FLASH_FMSTAT_VOLSTAT, "Fapi_BlockProgram", APP, 40u, BL_FLASH_ERR_FSM, 1},
        FaultCase{"silent_program_failure", FlashOpKind::Program, 2, 0u, "Fapi_BlockProgram", APP, 1024u,
                  BL_FLASH_ERR_VERIFY, 2},
        // Crosses a 32-byte flash word: the library refuses, nothing is issued.
        FaultCase{"refused_command", FlashOpKind::SectorEnable, 0, 0, "Fapi_BlockProgram", APP + 16u, 32u,
                  BL_FLASH_ERR_REFUSED, 0},
        FaultCase{"update_status_refused", FlashOpKind::SectorEnable, 0, 0, "Fapi_UpdateStatusProgram",
                  APP + 24u, 12u, BL_FLASH_ERR_REFUSED, 0},
        FaultCase{"update_status_fails", FlashOpKind::Program, 1, DEFAULT_BITS, "Fapi_UpdateStatusProgram",
                  APP, 32u, BL_FLASH_ERR_FSM, 1}),
    [](const auto &info) { return std::string(info.param.what); });

// A download's flash traffic: header erase, data fields, status block. No
// 64-bit word is programmed twice (the strict board would stop otherwise).
TEST_F(FlashOnBoard, DownloadSequenceProgramsEachWordOnce)
{
    // A single erase covers the header block, both data fields and the status block, since they
    // all lie in sector 7. The status block is programmed last and has not been written since that
    // erase.
    ASSERT_EQ(call("Fapi_BlockErase", {APP, 1024u + 2 * 128u}, LONG), 0u);
    fill_tab();
    EXPECT_EQ(call("Fapi_BlockProgram", {APP, tab(), 1024u}), 0u);
    EXPECT_EQ(call("Fapi_BlockProgram", {APP + 1024u, tab(), 128u}), 0u);
    EXPECT_EQ(call("Fapi_BlockProgram", {APP + 1152u, tab(), 128u}), 0u);
    EXPECT_EQ(call("Fapi_BlockProgram", {ROW7, tab(), 32u}), 0u);
    std::vector<std::uint32_t> words;
    // Breaks each command down into the 64-bit words it touches, first and last included. After
    // sorting, a word programmed twice stands next to itself, where adjacent_find sees it.
    for (const FlashOp &op : ops(FlashOpKind::Program))
        for (std::uint32_t w = op.address / 8u; w <= (op.address + op.length - 1u) / 8u; ++w)
            words.push_back(w);
    std::sort(words.begin(), words.end());
    EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end());
    // 1024, 256 and 32 bytes make 128 + 32 + 4 = 164 words, so this shows that none was left out
    // either.
    EXPECT_EQ(words.size(), (1024u + 256u + 32u) / 8u);
}

// ---------------------------------------------------------------------------
// The board stops at a flash read or fetch while a command runs: the model
// and the board catch what the RAM-resident code is there to avoid.
struct TouchCase {
    const char *what;
    const char *function;
    std::vector<std::uint32_t> args;
};
void PrintTo(const TouchCase &c, std::ostream *os) { *os << c.what; }

class FlashTouchedWhileBusy : public FlashOnBoard, public ::testing::WithParamInterface<TouchCase> {};

TEST_P(FlashTouchedWhileBusy, StopsTheBoard)
{
    const TouchCase &c = GetParam();
    EXPECT_EQ(call("Fapi_setActiveFlashBank", {0u}), 0u);
    EXPECT_EQ(call("Fapi_enableMainBankSectors", {0xFFFFu}), 0u);
    EXPECT_EQ(call("Fapi_issueAsyncCommandWithAddress", {ERASE_SECTOR, 0x00040000u}), 0u);
    ASSERT_TRUE(fmc().busy());
    // Goes to the machine directly, because here the stop is the wanted result and call() would
    // count it as a failure.
    const CallResult r = board().machine().call(board().images().address_of(c.function), c.args, SHORT);
    EXPECT_EQ(r.run.reason, StopReason::Violation) << r.run;
    EXPECT_NE(r.run.message.find("flash"), std::string::npos) << r.run.message;
}

// The erase runs in sector 8, while the data read is aimed at sector 7: it is enough that any
// command is running, the address need not be in the sector being erased.
INSTANTIATE_TEST_SUITE_P(
    Touches, FlashTouchedWhileBusy,
    ::testing::Values(TouchCase{"data_read", "Flash_Erase_Check", {0x00020000u, 16u}},
                      TouchCase{"fetch", "delay", {1u}}),
    [](const auto &info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------
// The layer's register protocol: the key is locked again behind every
// command, each command starts from a cleared status (the model keeps error
// bits until cleared), and a margin read under a running command is refused.
TEST_F(FlashOnBoard, EveryCommandLocksTheKeyAgain)
{
    EXPECT_EQ(call("Fapi_initializeFlashBanks", {150u}), 0u);
    EXPECT_EQ(fmc_reg(offsetof(flashWBASE_t, FsmWrEna)), FLASH_FSM_WR_DISA_KEY) << "after the status clear";
    ASSERT_EQ(call("Fapi_BlockErase", {APP, 16u}, LONG), 0u);
    fill_tab();
    // Uses the library function directly, so it returns with the command just issued and the key
    // can be examined before anything else touches the register.
    EXPECT_EQ(call("Fapi_issueProgrammingCommand", {APP, tab(), 32u, 0u, 0u, 0u}), 0u);
    EXPECT_EQ(fmc_reg(offsetof(flashWBASE_t, FsmWrEna)), FLASH_FSM_WR_DISA_KEY) << "after the program";
    // Until the command has ended the layer answers Fapi_Status_FsmBusy.
    for (int i = 0; i < 100'000 && call("Fapi_enableMainBankSectors", {0xFFFFu}) != 0u; ++i) {
    }
    // The polling loop is bounded, so a command that never ends fails here instead of hanging the
    // test.
    ASSERT_FALSE(fmc().busy());
    // The call that ended the loop returned 0 and thereby enabled the sectors, so the erase can be
    // issued at once.
    EXPECT_EQ(call("Fapi_issueAsyncCommandWithAddress", {ERASE_SECTOR, 0x00040000u}), 0u);
    EXPECT_EQ(fmc_reg(offsetof(flashWBASE_t, FsmWrEna)), FLASH_FSM_WR_DISA_KEY) << "after the erase";
}

struct StickyCase {
    const char *what;
    FlashOpKind inject;
    const char *op;
    std::vector<std::uint32_t> first, second; // arguments; tab_1024 stands for 0
};
void PrintTo(const StickyCase &c, std::ostream *os) { *os << c.what; }

class FlashStatusCleared : public FlashOnBoard, public ::testing::WithParamInterface<StickyCase> {};

TEST_P(FlashStatusCleared, AFailureDoesNotStickToTheNextCommand)
{
    const StickyCase &c = GetParam();
    ASSERT_EQ(call("Fapi_BlockErase", {APP, 2048u}, LONG), 0u);
    fill_tab();
    // The buffer's address is known only once the board exists, so it is filled in here, on a copy
    // of the list. Every 0 is replaced, which means a case cannot pass a real 0, such as an empty
    // size.
    auto args = [&](std::vector<std::uint32_t> a) {
        for (auto &v : a) v = v == 0u ? tab() : v;
        return a;
    };
    // Only the first command fails. The second call must succeed although the error bits of the
    // first are still set when it begins.
    fmc().fail_nth(c.inject, 1);
    EXPECT_EQ(call(c.op, args(c.first), LONG), BL_FLASH_ERR_FSM);
    EXPECT_NE(fmc_reg(offsetof(flashWBASE_t, FmStat)), 0u) << "the model keeps the error bits";
    EXPECT_EQ(call(c.op, args(c.second), LONG), 0u);
}

// An erase may be repeated on the same range, but the second program moves on by 32 bytes, so that
// no word is programmed twice on the strict board.
INSTANTIATE_TEST_SUITE_P(
    Table, FlashStatusCleared,
    ::testing::Values(StickyCase{"erase", FlashOpKind::Erase, "Fapi_BlockErase", {APP, 16u}, {APP, 16u}},
                      StickyCase{"program", FlashOpKind::Program, "Fapi_BlockProgram", {APP, 0u, 32u},
                                 {APP + 32u, 0u, 32u}}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(FlashOnBoard, MarginReadUnderARunningCommandIsRefused)
{
    EXPECT_EQ(call("Fapi_setActiveFlashBank", {0u}), 0u);
    EXPECT_EQ(call("Fapi_enableMainBankSectors", {0xFFFFu}), 0u);
    EXPECT_EQ(call("Fapi_issueAsyncCommandWithAddress", {ERASE_SECTOR, 0x00040000u}), 0u);
    ASSERT_TRUE(fmc().busy());
    // A known pattern in the destination tells a refused read from one that returned the error but
    // copied data all the same.
    board().memory().write_memory(SCRATCH, std::vector<std::uint8_t>(16, 0xA5));
    // This function takes the source first and the destination second, the reverse of
    // Fapi_BlockRead.
    EXPECT_EQ(call("Fapi_doMarginReadByByte", {0x00020000u, SCRATCH, 16u, 0u}), 1u) << "Fapi_Status_FsmBusy";
    EXPECT_EQ(board().memory().read_memory(SCRATCH, 16), std::vector<std::uint8_t>(16, 0xA5)) << "nothing read";
}

// ---------------------------------------------------------------------------
class FlashPowerCut : public FlashOnBoard {
protected:
    // A member, so the directory exists before SetUp calls options() and opens a board on a file
    // in it.
    kestrel::test::TempDir dir;
    std::string path() const { return dir.file("flash.img"); }
    // Starts from the base options, so this board differs from the others only in keeping its
    // flash in a file.
    BoardOptions options() const override
    {
        BoardOptions o = FlashOnBoard::options();
        o.flash_path = path();
        return o;
    }
};

TEST_F(FlashPowerCut, FlashFileKeepsWhatWasDoneBeforeTheCut)
{
    ASSERT_EQ(call("Fapi_BlockErase", {APP, 1024u}, LONG), 0u);
    const std::vector<std::uint8_t> data = fill_tab();
    // Counting starts here and leaves out the erase before it: commands 1 and 2 complete, and the
    // power goes at the third.
    fmc().cut_power_at(3);
    const CallResult r =
        board().machine().call(board().images().address_of("Fapi_BlockProgram"), {APP, tab(), 1024u}, SHORT);
    // The firmware function never returns, so r0 means nothing here; only the reason for the stop
    // is looked at.
    EXPECT_EQ(r.run.reason, StopReason::PowerCut) << r.run;
    EXPECT_EQ(program_sizes(), (std::vector<std::uint32_t>{32u, 32u}));

    // The file is read while the board object still exists, so the data must be in it already at
    // the cut and not only when the board is destroyed.
    std::ifstream file(path(), std::ios::binary);
    ASSERT_TRUE(file) << "cannot open " << path();
    const std::vector<std::uint8_t> stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(stored.size(), FlashController::FLASH_BYTES);
    // Two commands of 32 bytes make 64 bytes of data. From there to the end of sector 7 at
    // 0x00040000 the file has to be erased, including the place of the third chunk.
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 64, stored.begin() + APP));
    EXPECT_TRUE(std::all_of(stored.begin() + APP + 64, stored.begin() + 0x00040000,
                            [](std::uint8_t b) { return b == 0xFF; }));
}

} // namespace
