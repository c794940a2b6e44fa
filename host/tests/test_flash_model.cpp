// The flash controller model on its own, driven through its registers: NOR
// rules, command timing, refusals, sector enables, fault injection, power cut.
#include "flash_controller.hpp"

#include "HL_reg_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace {

using kestrel::board::BoardServices;
using kestrel::board::FlashController;
using kestrel::board::FlashOpKind;

// Offsets come from the register struct itself, so the tests and code that uses flashWBASE_t agree
// on the layout. The cast narrows offsetof's size_t to the 32-bit offsets that write() and read()
// are given.
constexpr std::uint32_t reg(std::size_t o) { return static_cast<std::uint32_t>(o); }
constexpr std::uint32_t FMAC = reg(offsetof(flashWBASE_t, Fmac));
constexpr std::uint32_t FBSE = reg(offsetof(flashWBASE_t, Fbse));
constexpr std::uint32_t FMSTAT = reg(offsetof(flashWBASE_t, FmStat));
constexpr std::uint32_t FADDR = reg(offsetof(flashWBASE_t, Faddr));
constexpr std::uint32_t FWPCOUNT = reg(offsetof(flashWBASE_t, FwpCount));
constexpr std::uint32_t FWPWRITE = reg(offsetof(flashWBASE_t, FwpWrite));
constexpr std::uint32_t FSMCOMMAND = reg(offsetof(flashWBASE_t, FsmCommand));
constexpr std::uint32_t FSMEXECUTE = reg(offsetof(flashWBASE_t, FsmExecute));
constexpr std::uint32_t FSMWRENA = reg(offsetof(flashWBASE_t, FsmWrEna));
constexpr std::uint32_t FSMSECTOR = reg(offsetof(flashWBASE_t, FsmSector));

// A board that only keeps the flash array and what the model asks of it.
class FakeBoard : public BoardServices {
public:
    // One element per flash byte, erased at the start. Tests preload content here directly, past
    // the controller, so no NOR rule applies to it. Do not resize it: flash() hands out a pointer
    // into this storage.
    std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(FlashController::FLASH_BYTES, 0xFF);
    // Time stands still until a test adds to it, so a started command stays busy however many
    // registers are read meanwhile.
    std::uint64_t cycles = 1000;
    bool accessible = true;
    // A violation is only recorded and the register write carries on. One test can therefore
    // provoke several in a row and check each by its index.
    std::vector<std::string> violations;
    std::string cut;

    std::uint64_t now() const override { return cycles; }
    std::uint8_t *flash() override { return mem.data(); }
    std::uint32_t flash_size() const override { return static_cast<std::uint32_t>(mem.size()); }
    void set_flash_accessible(bool a) override { accessible = a; }
    void violation(const std::string &what) override { violations.push_back(what); }
    // Returns to the controller like any other call, so the register writes that follow a cut
    // still reach the model. A non-empty `cut` is the sign that it happened.
    void power_cut(const std::string &why) override { cut = why; }
};

// Each test gets a new board and controller with no sector enabled. The usual path is enable(),
// then program() or erase() to start a command, then finish() to let it take effect. `board` must
// stay declared before `fmc`, which is built with a reference to it.
class FlashModel : public ::testing::Test {
protected:
    FakeBoard board;
    FlashController fmc{board};

    // The assertion sits in a void helper, so a failure leaves wr() but not the test. A write that
    // breaks the protocol still returns true here; it shows up in board.violations instead.
    void wr(std::uint32_t offset, std::uint32_t value) { ASSERT_TRUE(fmc.write(offset, 4, value)); }
    std::uint32_t status()
    {
        std::uint32_t v = 0;
        EXPECT_TRUE(fmc.read(FMSTAT, 4, v));
        return v;
    }
    // The bank must be selected first, because FBSE holds the mask of the active bank. Bit n of
    // the mask opens sector n. The bank given last stays active, and each call adds a SectorEnable
    // entry to the log.
    void enable(std::uint32_t bank, std::uint32_t mask)
    {
        wr(FMAC, bank);
        wr(FBSE, mask);
    }
    // Issues one command the way the flash library does.
    void command(std::uint32_t cmd, std::uint32_t address, const std::vector<std::uint8_t> &data = {})
    {
        // A command written while the key is locked is a violation, so the unlock comes first.
        wr(FSMWRENA, FLASH_FSM_WR_ENA_KEY);
        // The clear is a command of its own and needs its own execute. Without it, error bits of
        // an earlier command would show in the status of this one.
        wr(FSMCOMMAND, FLASH_FSM_CMD_CLEAR_STATUS);
        wr(FSMEXECUTE, FLASH_FSM_EXECUTE_KEY);
        wr(FADDR, address);
        wr(FWPCOUNT, static_cast<std::uint32_t>(data.size()));
        // Packs the bytes into little-endian words: 0x11, 0x22, 0x33, 0x44 become 0x44332211 at
        // offset 0. Five bytes give two words, the second with only its low byte filled; FWPCOUNT
        // says how many bytes count. An erase has no data and skips the loop.
        for (std::size_t i = 0; i < data.size(); i += 4) {
            std::uint32_t w = 0;
            for (std::size_t b = 0; b < 4 && i + b < data.size(); ++b)
                w |= static_cast<std::uint32_t>(data[i + b]) << (8 * b);
            wr(FWPWRITE + static_cast<std::uint32_t>(i), w);
        }
        // Address, count and data are already in place, since the execute key starts the command
        // with what the registers hold.
        wr(FSMCOMMAND, cmd);
        wr(FSMEXECUTE, FLASH_FSM_EXECUTE_KEY);
        // Locks the key while the command may still be running. The timing test expects no
        // violation from this write.
        wr(FSMWRENA, FLASH_FSM_WR_DISA_KEY);
    }
    void program(std::uint32_t address, const std::vector<std::uint8_t> &data)
    {
        command(FLASH_FSM_CMD_PROGRAM, address, data);
    }
    void erase(std::uint32_t address) { command(FLASH_FSM_CMD_ERASE_SECTOR, address); }
    // Lets the running command end; returns FmStat.
    std::uint32_t finish()
    {
        // Longer than any command timed here; the slowest, a 256 KiB erase, takes 22.2 million
        // cycles. After a refused command nothing is pending and only the status is read.
        board.cycles += 100'000'000u;
        fmc.tick(board.cycles);
        return status();
    }
};

// ---------------------------------------------------------------------------
struct TimingCase {
    // Also the suffix of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char *what;
    std::uint32_t cmd;
    std::uint32_t address;
    std::uint32_t bytes; // programmed bytes; 0 for an erase
    // From start to end. For erase16k: 20 ms + 16 * 0.5 ms = 28 ms, at 150 MHz 4,200,000 cycles.
    // For program17: two started blocks of 16 bytes, 80 us, 12,000 cycles.
    std::uint64_t cycles;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const TimingCase &c, std::ostream *os) { *os << c.what; }

// FlashModel is a plain fixture, so the parameter comes in through WithParamInterface.
class FlashModelTiming : public FlashModel, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(FlashModelTiming, BusyForTheModelledTimeAndFlashClosedMeanwhile)
{
    const TimingCase &c = GetParam();
    enable(0, 0xFFFF);
    enable(1, 0xFFFF);
    const std::uint64_t t0 = board.cycles;
    // For an erase `bytes` is 0, the vector is empty and no data words are written.
    command(c.cmd, c.address, std::vector<std::uint8_t>(c.bytes, 0x00));
    EXPECT_EQ(status(), FLASH_FMSTAT_BUSY);
    EXPECT_FALSE(board.accessible);
    // One cycle before the expected end, then exactly at it, so a duration wrong by a single cycle
    // in either direction fails.
    board.cycles = t0 + c.cycles - 1;
    fmc.tick(board.cycles);
    EXPECT_EQ(status(), FLASH_FMSTAT_BUSY) << "ended early";
    board.cycles = t0 + c.cycles;
    fmc.tick(board.cycles);
    EXPECT_EQ(status(), 0u);
    EXPECT_TRUE(board.accessible);
    ASSERT_FALSE(fmc.log().empty());
    EXPECT_EQ(fmc.log().back().ended - fmc.log().back().started, c.cycles);
    // The streamed text is evaluated only when the expectation fails, so front() is not reached on
    // an empty list.
    EXPECT_TRUE(board.violations.empty()) << board.violations.front();
}

// 40 us per started 16 bytes; erase 20 ms + 0.5 ms per KiB; HCLK 150 MHz.
INSTANTIATE_TEST_SUITE_P(
    Table, FlashModelTiming,
    ::testing::Values(TimingCase{"program1", FLASH_FSM_CMD_PROGRAM, 0x00020000u, 1, 6000},
                      TimingCase{"program16", FLASH_FSM_CMD_PROGRAM, 0x00020000u, 16, 6000},
                      TimingCase{"program17", FLASH_FSM_CMD_PROGRAM, 0x00020000u, 17, 12000},
                      TimingCase{"program32", FLASH_FSM_CMD_PROGRAM, 0x00020020u, 32, 12000},
                      TimingCase{"erase16k", FLASH_FSM_CMD_ERASE_SECTOR, 0x00004000u, 0, 4'200'000},
                      TimingCase{"erase128k", FLASH_FSM_CMD_ERASE_SECTOR, 0x00020000u, 0, 12'600'000},
                      TimingCase{"erase256k", FLASH_FSM_CMD_ERASE_SECTOR, 0x001C0000u, 0, 22'200'000},
                      TimingCase{"erase_bank1", FLASH_FSM_CMD_ERASE_SECTOR, 0x003E0000u, 0, 12'600'000}),
    [](const auto &info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------
TEST_F(FlashModel, EraseSetsTheWholeSectorAndOnlyItToFF)
{
    // Clears sector 7 and 16 bytes on either side of it. An erase that spills over an edge would
    // turn one of the neighbours checked below to 0xFF.
    for (std::uint32_t a = 0x0001FFF0u; a < 0x00040010u; ++a)
        board.mem[a] = 0x00;
    enable(0, 0xFFFF);
    erase(0x00030000u); // any address inside sector 7
    EXPECT_EQ(finish(), 0u);
    EXPECT_EQ(board.mem[0x0001FFFFu], 0x00) << "sector 6 touched";
    EXPECT_EQ(board.mem[0x00020000u], 0xFF);
    EXPECT_EQ(board.mem[0x0003FFFFu], 0xFF);
    EXPECT_EQ(board.mem[0x00040000u], 0x00) << "sector 8 touched";
    std::uint32_t sect = 0;
    ASSERT_TRUE(fmc.read(FSMSECTOR, 4, sect));
    // SECT_ERASED holds one bit per sector from bit 8 up, so sector 7 is bit 15, 0x8000.
    EXPECT_EQ(sect & FLASH_FSMSECTOR_SECT_ERASED, 1u << (8 + 7));
    const auto &op = fmc.log().back();
    EXPECT_EQ(op.kind, FlashOpKind::Erase);
    // The log gives the start of the sector, not the address 0x00030000 that the command was
    // issued with.
    EXPECT_EQ(op.address, 0x00020000u);
    EXPECT_EQ(op.length, 0x20000u);
    EXPECT_EQ(op.bank, 0u);
    EXPECT_EQ(op.sector, 7u);
}

// A board that runs for long keeps no log; its commands run exactly as with one.
TEST_F(FlashModel, WithoutALogCommandsRunAlike)
{
    fmc.set_logging(false);
    enable(0, 0xFFFF);
    erase(0x00020000u);
    EXPECT_EQ(finish(), 0u);
    program(0x00020010u, {0x12, 0x34, 0x56, 0x78});
    EXPECT_EQ(finish(), 0u);
    // The count starts at this call: one program has already run, and number 1 is the next one.
    fmc.fail_nth(FlashOpKind::Program, 1, FLASH_FMSTAT_PGV);
    program(0x00020020u, {0x00});
    EXPECT_EQ(finish() & FLASH_FMSTAT_PGV, FLASH_FMSTAT_PGV);
    EXPECT_EQ(board.mem[0x00020010u], 0x12);
    EXPECT_EQ(board.mem[0x00020013u], 0x78);
    EXPECT_EQ(board.mem[0x00020020u], 0xFF) << "the failed command changed flash";
    EXPECT_TRUE(fmc.log().empty());
}

// ---------------------------------------------------------------------------
struct NorCase {
    const char *what;
    // Written straight into the array, so the controller has no programming on record for this
    // word. Only its content can be objected to.
    std::uint8_t preload;           // stored byte at 0x00020004 before the test
    std::uint32_t first;            // first programming (address; 0 = none)
    std::uint32_t second;           // second programming, 4 bytes of 0x3C
    bool erase_between;
    const char *violation;          // expected text part, or nullptr for none
    std::uint8_t stored;            // byte at `second` afterwards
    std::uint32_t result;           // FmStat after the second programming
};

void PrintTo(const NorCase &c, std::ostream *os) { *os << c.what; }

class FlashModelNor : public FlashModel, public ::testing::WithParamInterface<NorCase> {};

TEST_P(FlashModelNor, ProgrammingRules)
{
    const NorCase &c = GetParam();
    // With a preload of 0xFF this changes nothing.
    board.mem[0x00020004u] = c.preload;
    enable(0, 0xFFFF);
    if (c.first != 0) {
        program(c.first, {0x11, 0x22, 0x33, 0x44});
        // The first command has to end before the next one is set up, as register writes under a
        // running command are violations. Its status is not judged.
        finish();
    }
    if (c.erase_between) {
        // Erases the content of sector 7 and also makes its words programmable again, which
        // after_erase relies on.
        erase(0x00020000u);
        finish();
    }
    program(c.second, {0x3C, 0x3C, 0x3C, 0x3C});
    EXPECT_EQ(finish(), c.result);
    EXPECT_EQ(board.mem[c.second], c.stored);
    if (c.violation == nullptr) {
        EXPECT_TRUE(board.violations.empty()) << board.violations.front();
    } else {
        // Asserted before the index below, and exactly one: a single command must not report the
        // same fault twice.
        ASSERT_EQ(board.violations.size(), 1u);
        EXPECT_NE(board.violations[0].find(c.violation), std::string::npos) << board.violations[0];
    }
}

// The rule works on 64-bit words. 0x00020000 and 0x00020004 share one, so the second command is a
// violation although its own bytes were still 0xFF and are stored correctly; 0x00020008 starts the
// next word. In same_bytes_again 0x11 is stored and 0x3C asked for: the AND leaves 0x10, which
// differs from the request, hence INVDAT.
INSTANTIATE_TEST_SUITE_P(
    Table, FlashModelNor,
    ::testing::Values(
        NorCase{"erased", 0xFF, 0, 0x00020004u, false, nullptr, 0x3C, 0},
        NorCase{"next_word", 0xFF, 0x00020000u, 0x00020008u, false, nullptr, 0x3C, 0},
        NorCase{"same_word_other_half", 0xFF, 0x00020000u, 0x00020004u, false, "second programming", 0x3C, 0},
        NorCase{"same_bytes_again", 0xFF, 0x00020004u, 0x00020004u, false, "second programming",
                0x11 & 0x3C, FLASH_FMSTAT_INVDAT | FLASH_FMSTAT_CSTAT},
        NorCase{"after_erase", 0xFF, 0x00020004u, 0x00020004u, true, nullptr, 0x3C, 0},
        // Stored bits can only be cleared: 0xF0 AND 0x3C, and a 1 asked where a 0 is.
        NorCase{"not_erased", 0xF0, 0, 0x00020004u, false, "not erased", 0x30,
                FLASH_FMSTAT_INVDAT | FLASH_FMSTAT_CSTAT}),
    [](const auto &info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------
struct RefusalCase {
    const char *what;
    std::uint32_t cmd;
    std::uint32_t address;
    std::uint32_t bytes;
    // One bit per sector: 0x7FFF leaves sector 15, which starts at 0x001C0000, closed for
    // erase_disabled.
    std::uint32_t bank0_enables;
    std::uint32_t bank1_enables;
    std::uint32_t result;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.what; }

class FlashModelRefusal : public FlashModel, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FlashModelRefusal, RefusedAtOnceAndFlashUnchanged)
{
    const RefusalCase &c = GetParam();
    // Bank 0 comes second so that it is the active bank when the command is issued.
    enable(1, c.bank1_enables);
    enable(0, c.bank0_enables);
    // 4 KiB on each side of the bank boundary at 0x00200000, where the refused programs inside
    // flash are aimed. The array is all 0xFF and the data all 0x00, so any byte programmed would
    // show.
    const std::vector<std::uint8_t> before(board.mem.begin() + 0x1FF000, board.mem.begin() + 0x201000);
    command(c.cmd, c.address, std::vector<std::uint8_t>(c.bytes, 0x00));
    // Read without a tick: the refusal must already be there when the execute write returns.
    EXPECT_EQ(status(), c.result) << "no BUSY for a refused command";
    EXPECT_TRUE(board.accessible);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), board.mem.begin() + 0x1FF000));
    ASSERT_FALSE(fmc.log().empty());
    // Refused commands are logged too, with the status they ended with.
    EXPECT_EQ(fmc.log().back().status, c.result);
    // The error bits stay until the next command clears them.
    board.cycles += 1000;
    EXPECT_EQ(status(), c.result);
}

// Expected for a bad address or length. At 0x001FFFFC five bytes reach 0x00200000, one byte into
// the next 32-byte flash word; four would still fit.
constexpr std::uint32_t ILA = FLASH_FMSTAT_ILA | FLASH_FMSTAT_CSTAT;
// Expected when the addressed sector is not enabled.
constexpr std::uint32_t SLOCK = FLASH_FMSTAT_SLOCK | FLASH_FMSTAT_CSTAT;
INSTANTIATE_TEST_SUITE_P(
    Table, FlashModelRefusal,
    ::testing::Values(
        RefusalCase{"crosses_flash_word", FLASH_FSM_CMD_PROGRAM, 0x001FFFF0u, 32, 0xFFFF, 0xFFFF, ILA},
        RefusalCase{"one_byte_across", FLASH_FSM_CMD_PROGRAM, 0x001FFFFCu, 5, 0xFFFF, 0xFFFF, ILA},
        RefusalCase{"no_bytes", FLASH_FSM_CMD_PROGRAM, 0x00200000u, 0, 0xFFFF, 0xFFFF, ILA},
        RefusalCase{"beyond_flash", FLASH_FSM_CMD_PROGRAM, 0x00400000u, 4, 0xFFFF, 0xFFFF, ILA},
        RefusalCase{"erase_beyond_flash", FLASH_FSM_CMD_ERASE_SECTOR, 0x00400000u, 0, 0xFFFF, 0xFFFF, ILA},
        RefusalCase{"erase_disabled", FLASH_FSM_CMD_ERASE_SECTOR, 0x001C0000u, 0, 0x7FFF, 0xFFFF, SLOCK},
        // Enables belong to a bank: bank 1's enables do not open bank 0.
        RefusalCase{"program_other_bank_disabled", FLASH_FSM_CMD_PROGRAM, 0x00200000u, 4, 0xFFFF, 0, SLOCK}),
    [](const auto &info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------
TEST_F(FlashModel, EnablesAreKeptPerBankAndEitherBankMayBeAddressed)
{
    enable(0, 0xFFFF);
    // Only the bank changes here, so the read below returns bank 1's own mask and not the 0xFFFF
    // just given to bank 0.
    wr(FMAC, 1);
    // Starts non-zero so that a read which leaves it alone cannot pass as a mask of 0.
    std::uint32_t v = 1;
    ASSERT_TRUE(fmc.read(FBSE, 4, v));
    EXPECT_EQ(v, 0u) << "bank 1 starts with no sector enabled";
    wr(FBSE, 0x0001);
    // Bank 1 active: its sector 0 and bank 0's sectors may be erased.
    erase(0x00200000u);
    EXPECT_EQ(finish(), 0u);
    erase(0x00020000u);
    EXPECT_EQ(finish(), 0u);
    // Sector 1 of bank 1, which the mask 0x0001 leaves closed.
    erase(0x00220000u);
    EXPECT_EQ(finish(), SLOCK);
    ASSERT_GE(fmc.log().size(), 2u);
    EXPECT_EQ(fmc.log()[0].kind, FlashOpKind::SectorEnable);
    EXPECT_EQ(fmc.log()[0].bank, 0u);
    // For a SectorEnable entry `length` carries the mask.
    EXPECT_EQ(fmc.log()[0].length, 0xFFFFu);
    EXPECT_EQ(fmc.log()[1].kind, FlashOpKind::SectorEnable);
    EXPECT_EQ(fmc.log()[1].bank, 1u);
}

TEST_F(FlashModel, ProtocolFaultsAreViolations)
{
    enable(0, 0xFFFF);
    wr(FSMCOMMAND, FLASH_FSM_CMD_ERASE_SECTOR); // locked
    ASSERT_EQ(board.violations.size(), 1u);
    EXPECT_NE(board.violations[0].find("FsmWrEna"), std::string::npos);
    wr(FSMWRENA, FLASH_FSM_WR_ENA_KEY);
    // Any value but the execute key must start nothing. The key is unlocked by now, so the
    // complaint is about the start value alone.
    wr(FSMEXECUTE, 0x14);
    ASSERT_EQ(board.violations.size(), 2u);
    EXPECT_NE(board.violations[1].find("start key"), std::string::npos);
    EXPECT_TRUE(fmc.log().size() == 1u) << "nothing but the enable ran";
    erase(0x00020000u);
    // erase() ended by locking the key. Unlocking again leaves the running command as the reason
    // for the next violation.
    wr(FSMWRENA, FLASH_FSM_WR_ENA_KEY);
    wr(FADDR, 0x00040000u); // while busy
    ASSERT_EQ(board.violations.size(), 3u);
    EXPECT_NE(board.violations[2].find("runs"), std::string::npos);
}

TEST_F(FlashModel, InjectedFailureHitsTheNthCommandOfItsKindOnly)
{
    enable(0, 0xFFFF);
    // Content other than 0xFF, so a failed erase can be told from one that worked.
    board.mem[0x00040000u] = 0x00;
    // Erases and programs are counted separately, so both injections wait side by side.
    fmc.fail_nth(FlashOpKind::Erase, 2);
    fmc.fail_nth(FlashOpKind::Program, 1, FLASH_FMSTAT_PGV | FLASH_FMSTAT_CSTAT | FLASH_FMSTAT_VOLSTAT);
    erase(0x00020000u);
    EXPECT_EQ(finish(), 0u);
    erase(0x00040000u);
    EXPECT_EQ(status(), FLASH_FMSTAT_BUSY) << "a failing erase still takes its time";
    EXPECT_EQ(finish(), FLASH_FMSTAT_CSTAT | FLASH_FMSTAT_EV);
    EXPECT_EQ(board.mem[0x00040000u], 0x00) << "a failed erase changes nothing";
    // The injection is used up by the second erase; the same sector now erases normally.
    erase(0x00040000u);
    EXPECT_EQ(finish(), 0u);
    program(0x00020000u, {0x00});
    EXPECT_EQ(finish(), FLASH_FMSTAT_PGV | FLASH_FMSTAT_CSTAT | FLASH_FMSTAT_VOLSTAT);
    EXPECT_EQ(board.mem[0x00020000u], 0xFF);
    program(0x00020000u, {0x00});
    EXPECT_EQ(finish(), 0u);
    EXPECT_EQ(board.mem[0x00020000u], 0x00);
    fmc.fail_nth(FlashOpKind::Program, 1, 0u); // silent: only a read-back notices
    program(0x00020008u, {0x00});
    EXPECT_EQ(finish(), 0u);
    EXPECT_EQ(board.mem[0x00020008u], 0xFF);
}

TEST_F(FlashModel, PowerCutStopsAtTheNthOperationBeforeItTakesEffect)
{
    enable(0, 0xFFFF);
    // Programs and erases share one count here: program, erase, and the third operation is the
    // program at 0x00020020.
    fmc.cut_power_at(3);
    program(0x00020000u, {0x01});
    finish();
    erase(0x00040000u);
    finish();
    EXPECT_TRUE(board.cut.empty());
    program(0x00020020u, {0x02});
    EXPECT_NE(board.cut.find("program at 0x00020020"), std::string::npos) << board.cut;
    EXPECT_EQ(status(), 0u) << "the cut command never started";
    EXPECT_EQ(board.mem[0x00020000u], 0x01);
    EXPECT_EQ(board.mem[0x00020020u], 0xFF);
    // The cut command leaves no log entry, so the erase before it is still the last one.
    EXPECT_EQ(fmc.log().back().kind, FlashOpKind::Erase);
}

TEST_F(FlashModel, ResetCancelsARunningCommand)
{
    enable(0, 0xFFFF);
    board.mem[0x00020000u] = 0x00;
    erase(0x00020000u);
    EXPECT_FALSE(board.accessible);
    fmc.reset();
    EXPECT_TRUE(board.accessible);
    // Far past the erase's end time, yet nothing takes effect: the reset dropped the command
    // instead of delaying it.
    EXPECT_EQ(finish(), 0u);
    EXPECT_EQ(board.mem[0x00020000u], 0x00);
    erase(0x00020000u);
    EXPECT_EQ(finish(), SLOCK) << "reset disables every sector";
}

// Error bits stay until a ClearStatus: a library that skips the clear sees
// an earlier failure again.
TEST_F(FlashModel, ErrorBitsStayUntilCleared)
{
    enable(0, 0xFFFF);
    fmc.fail_nth(FlashOpKind::Program, 1);
    program(0x00020000u, {0x00});
    // Kept as a value, since the later command must show exactly the same bits.
    const std::uint32_t failed = finish();
    ASSERT_NE(failed, 0u);
    // The next command without a clear first.
    wr(FSMWRENA, FLASH_FSM_WR_ENA_KEY);
    wr(FADDR, 0x00020008u);
    wr(FWPCOUNT, 1);
    wr(FWPWRITE, 0x00);
    wr(FSMCOMMAND, FLASH_FSM_CMD_PROGRAM);
    wr(FSMEXECUTE, FLASH_FSM_EXECUTE_KEY);
    // The status cannot tell success from failure here; the stored byte checked next does.
    EXPECT_EQ(finish(), failed) << "succeeded, yet the old bits stay";
    EXPECT_EQ(board.mem[0x00020008u], 0x00);
    // The key was never locked after the sequence above, so the clear can be issued directly.
    wr(FSMCOMMAND, FLASH_FSM_CMD_CLEAR_STATUS);
    wr(FSMEXECUTE, FLASH_FSM_EXECUTE_KEY);
    EXPECT_EQ(status(), 0u);
}

} // namespace
