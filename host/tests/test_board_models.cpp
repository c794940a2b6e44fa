// Peripheral models other than SCI1: the register tables' generic path, GIO
// pin levels, the system module's reset source, clock sources and memory
// initialisation, the pin-mux lock, the VIM, the ESM and the RTI.
#include "harness.hpp"

#include "HL_reg_map.h"
#include "esm.hpp"
#include "gio.hpp"
#include "iomm.hpp"
#include "registers.hpp"
#include "rti.hpp"
#include "system.hpp"
#include "vim.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace {

using namespace kestrel::board;
using namespace kestrel::test;

// offsetof gives a std::size_t while the models take 32-bit offsets, so the narrowing is done here
// once.
constexpr std::uint32_t off(std::size_t o) { return static_cast<std::uint32_t>(o); }

// A refused read marks the test as failed but does not stop it, and v then keeps its 0 unless the
// model wrote it. Offsets expected to be refused are therefore tested with read() directly.
std::uint32_t rd(Peripheral &p, std::size_t o)
{
    std::uint32_t v = 0;
    EXPECT_TRUE(p.read(off(o), 4, v)) << p.name() << " +" << o;
    return v;
}

// Checks only that the model accepts the address, not that the value sticks: read-only, locked and
// held-off registers must accept a write too, and ignore it.
void wr(Peripheral &p, std::size_t o, std::uint32_t v) { EXPECT_TRUE(p.write(off(o), 4, v)) << p.name() << " +" << o; }

// One register of every access kind, a set/clear pair over two words with an
// alias of it, and a hook; writes are held off while `held` is set.
constexpr Reg TABLE[] = {
    rw("RW", 0x00).bits(0xFFu).resets_to(0x12u),
    ro("RO", 0x04).resets_to(0x7u),
    w1c("W1C", 0x08).resets_to(0xF0u),
    set("SET", 0x10).times(2).resets_to(0x1u),
    clear("CLR", 0x18).times(2).of(0x10),
    set("RWSET", 0x20).of(0x00).bits(0x0Fu),
    hook("HOOK", 0x28),
};
// A table that well_formed rejects stops the build, before any test here can run.
static_assert(well_formed(TABLE));

// The smallest concrete RegisterModel, so the generic path is tested without any device behaviour.
// Its size ends right after HOOK at 0x28, which makes 0x2C the first offset outside.
class TableModel : public RegisterModel {
public:
    TableModel() : RegisterModel(TABLE) {}
    const char *name() const override { return "table"; }
    std::uint32_t base() const override { return 0; }
    std::uint32_t size() const override { return 0x2C; }
    bool held = false;
    std::vector<std::uint32_t> hooked; // values written to HOOK

private:
    // Differs from the 0x55 the test writes, so reading 0xABC proves the value came from the hook
    // and not from stored state.
    std::uint32_t read_hook(const Reg &, unsigned) override { return 0xABCu; }
    void write_hook(const Reg &, unsigned, std::uint32_t value) override { hooked.push_back(value); }
    // The exemption of 0x08 shows that the decision is made per register, not for the whole model.
    bool takes_writes(const Reg &r) const override { return !held || r.offset == 0x08; }
};

TEST(RegisterTable, EachAccessKindReadsAndWritesAsDeclared)
{
    // Each step does one write, then reads back every pair in `then`. The pairs include other
    // offsets, which shows what an alias changes and what a neighbouring word keeps.
    struct Step {
        std::uint32_t offset, written;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> then; // offset, value read
    };
    // The steps share one model, so their order matters. RW goes 0x12, then 0x1234 & 0xFF = 0x34,
    // then 0x34 | 0x0F = 0x3F through RWSET. The second SET word goes 0x1 | 0x6 = 0x7, then 0x7 &
    // ~0x3 = 0x4 through its CLR word, while the first word stays at 0x1.
    const Step steps[] = {
        {0x00, 0x1234u, {{0x00, 0x34u}}},                  // only the writable bits
        {0x04, 0xFFu, {{0x04, 0x7u}}},                     // read-only
        {0x08, 0x30u, {{0x08, 0xC0u}}},                    // write 1 to clear
        {0x14, 0x6u, {{0x14, 0x7u}, {0x1C, 0x7u}, {0x10, 0x1u}}}, // second SET word only
        {0x1C, 0x3u, {{0x14, 0x4u}, {0x18, 0x1u}}},        // its CLR word clears there alone
        {0x20, 0xFFu, {{0x00, 0x3Fu}, {0x20, 0x3Fu}}},     // an alias sets the bits it may
        {0x28, 0x55u, {{0x28, 0xABCu}}},                   // the hook answers both ways
    };
    TableModel m;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.offset);
        wr(m, s.offset, s.written);
        for (const auto &[o, v] : s.then)
            EXPECT_EQ(rd(m, o), v) << "at " << o;
    }
    // One entry only: reading HOOK must not call the write hook.
    EXPECT_EQ(m.hooked, std::vector<std::uint32_t>{0x55u});

    m.held = true;
    wr(m, 0x00, 0x99u);
    wr(m, 0x08, 0xC0u);
    EXPECT_EQ(rd(m, 0x00), 0x3Fu) << "held off";
    EXPECT_EQ(rd(m, 0x08), 0u) << "the one register that still takes writes";
    // `held` is still set here, so a reset must restore the registers without asking takes_writes.
    m.reset();
    EXPECT_EQ(rd(m, 0x00), 0x12u);
    EXPECT_EQ(rd(m, 0x14), 0x1u);
    EXPECT_EQ(rd(m, 0x08), 0xF0u);

    std::uint32_t v = 0;
    // The condition is false only if both the read and the write are refused. 0x0C lies between
    // W1C at 0x08 and SET at 0x10.
    for (const std::uint32_t nothing : {0x0Cu, 0x02u, 0x2Cu, 0x1000u}) // a gap, unaligned, past the end
        EXPECT_FALSE(m.read(nothing, 4, v) || m.write(nothing, 4, 0)) << nothing;
}

// The header gives absolute addresses, while the model takes offsets from the start of the GIO
// module.
constexpr std::size_t PORTA = GIO_PORTA_BASE - GIO_BASE;

TEST(GioModel, PinsReadDriveOrPullAndA7FromOutside)
{
    struct Case {
        bool a7_high;
        std::uint32_t dir, dout, puldis, psl;
        std::uint32_t din;
    };
    // In the last row DOUT drives bit 3 high and bit 4 low, the disabled pulls leave bits 0 and 1
    // at 0 although PSL selects pull-ups, and A7 adds 0x80: 0x88 in all.
    const Case cases[] = {
        {true, 0x00, 0x00, 0x00, 0x00, 0x80},  // pull-downs, A7 driven high
        {false, 0x00, 0x00, 0x00, 0xFF, 0x7F}, // pull-ups, A7 driven low wins
        {true, 0x18, 0x18, 0x00, 0x00, 0x98},  // gioInit: bits 3 and 4 outputs high
        {true, 0x18, 0x08, 0x03, 0x03, 0x88},  // pulls disabled read 0; outputs read back
    };
    for (const Case &c : cases) {
        Gio gio(c.a7_high);
        // Has to come before the port registers are set up, since a port in reset ignores writes.
        wr(gio, offsetof(gioBASE_t, GCR0), 1);
        wr(gio, PORTA + offsetof(gioPORT_t, DIR), c.dir);
        wr(gio, PORTA + offsetof(gioPORT_t, DOUT), c.dout);
        wr(gio, PORTA + offsetof(gioPORT_t, PULDIS), c.puldis);
        wr(gio, PORTA + offsetof(gioPORT_t, PSL), c.psl);
        EXPECT_EQ(rd(gio, PORTA + offsetof(gioPORT_t, DIN)), c.din) << std::hex << c.dir << " " << c.psl;
    }
    Gio held(true);
    wr(held, PORTA + offsetof(gioPORT_t, DIR), 0xFF); // module still in reset
    EXPECT_EQ(rd(held, PORTA + offsetof(gioPORT_t, DIR)), 0u) << "writes ignored while GCR0 = 0";
}

TEST(SystemModel, ClockSourcesAreValidWhenEnabledAndPllsOnlyWhenTheyLock)
{
    for (const bool locks : {true, false}) {
        // The last argument is the memory-initialisation callback, which this test has no use for.
        SystemFrame1 sys(POWERON_RESET, locks, [] {});
        EXPECT_EQ(rd(sys, offsetof(systemBASE1_t, SYSESR)), POWERON_RESET);
        const std::uint32_t plls = SYS_CS_PLL1 | SYS_CS_PLL2;
        EXPECT_EQ(rd(sys, offsetof(systemBASE1_t, CSVSTAT)) & plls, 0u) << "PLLs off out of reset";
        // CSDISCLR clears disable bits, so this write turns both PLLs on. A PLL that cannot lock
        // stays invalid and raises its slip flags instead.
        wr(sys, offsetof(systemBASE1_t, CSDISCLR), plls);
        EXPECT_EQ(rd(sys, offsetof(systemBASE1_t, CSVSTAT)) & plls, locks ? plls : 0u);
        const std::uint32_t slips = SYS_GLBSTAT_RFSLIP | SYS_GLBSTAT_FBSLIP;
        EXPECT_EQ(rd(sys, offsetof(systemBASE1_t, GLBSTAT)) & slips, locks ? 0u : slips);
        // The PLLs go off before the slip flags are cleared, so nothing is tested here about
        // clearing them while a PLL still fails to lock.
        wr(sys, offsetof(systemBASE1_t, CSDISSET), plls);
        EXPECT_EQ(rd(sys, offsetof(systemBASE1_t, CSDIS)) & plls, plls);
        wr(sys, offsetof(systemBASE1_t, GLBSTAT), slips); // write 1 to clear, PLLs off
        EXPECT_EQ(rd(sys, offsetof(systemBASE1_t, GLBSTAT)) & slips, 0u);
    }
}

TEST(SystemModel, MemoryInitNeedsTheKeyAndTheRamSelected)
{
    unsigned inits = 0;
    SystemFrame1 sys(NO_RESET, true, [&] { ++inits; });
    // The selection alone starts nothing but is remembered: the key written below then starts the
    // initialisation without a second selection.
    wr(sys, offsetof(systemBASE1_t, MSINENA), SYS_MSINENA_CPU_RAM);
    EXPECT_EQ(inits, 0u) << "no key yet";
    EXPECT_EQ(rd(sys, offsetof(systemBASE1_t, MSTCGSTAT)) & SYS_MSTCGSTAT_MINIDONE, 0u);
    wr(sys, offsetof(systemBASE1_t, MINITGCR), SYS_MINITGCR_ENABLE);
    EXPECT_EQ(inits, 1u);
    EXPECT_NE(rd(sys, offsetof(systemBASE1_t, MSTCGSTAT)) & SYS_MSTCGSTAT_MINIDONE, 0u);
    wr(sys, offsetof(systemBASE1_t, MSTCGSTAT), SYS_MSTCGSTAT_MINIDONE);
    EXPECT_EQ(rd(sys, offsetof(systemBASE1_t, MSTCGSTAT)) & SYS_MSTCGSTAT_MINIDONE, 0u);
}

TEST(SystemModel, MemoryInitOnTheBoardZeroesTheRam)
{
    TempDir dir;
    assemble_elf(R"(
    ldr r0, =0xFFFFFF5C
    mov r1, #0xA
    str r1, [r0]            @ MINITGCR: enable
    mov r1, #1
    str r1, [r0, #4]        @ MSINENA: CPU RAM
    ldr r2, =0xFFFFFF68
wait:
    ldr r1, [r2]            @ MSTCGSTAT
    tst r1, #0x100
    beq wait
done: b done
.ltorg)",
                 dir.file("t.elf"));
    Board b;
    b.images().load_firmware(dir.file("t.elf"));
    b.machine().reset(ResetCause::PowerOn);
    EXPECT_NE(b.memory().read_u32(MemoryMap::RAM_BASE + 0x100), 0u) << "power-on RAM holds a pattern";
    ASSERT_EQ(b.machine().run_until_pc(b.images().address_of("done"), limits(10'000)).reason, StopReason::PcReached);
    const std::vector<std::uint8_t> ram = b.memory().read_memory(MemoryMap::RAM_BASE, MemoryMap::RAM_SIZE);
    EXPECT_EQ(std::count(ram.begin(), ram.end(), 0), static_cast<long>(MemoryMap::RAM_SIZE));
    // A warm reset keeps RAM as it was.
    b.memory().write_u32(MemoryMap::RAM_BASE + 0x40, 0xCAFEF00Du);
    b.machine().reset(ResetCause::Software);
    EXPECT_EQ(b.memory().read_u32(MemoryMap::RAM_BASE + 0x40), 0xCAFEF00Du);
}

TEST(IommModel, PinMuxWritesTakeEffectOnlyWhileUnlocked)
{
    Iomm iomm;
    const std::size_t pinmmr3 = offsetof(iommBASE_t, PINMMR) + 3 * 4;
    // Read from the model instead of written down here. It has to differ from 0x02020202, or the
    // locked and unlocked cases would look alike.
    const std::uint32_t reset_value = rd(iomm, pinmmr3);
    wr(iomm, pinmmr3, 0x02020202u);
    EXPECT_EQ(rd(iomm, pinmmr3), reset_value);
    // The model accepts the locked write on the bus, drops the value and counts it.
    EXPECT_EQ(iomm.locked_writes(), 1u);
    wr(iomm, offsetof(iommBASE_t, KICK_REG0), IOMM_KICK0_UNLOCK);
    wr(iomm, pinmmr3, 0x02020202u);
    EXPECT_EQ(rd(iomm, pinmmr3), reset_value) << "both keys are needed";
    wr(iomm, offsetof(iommBASE_t, KICK_REG1), IOMM_KICK1_UNLOCK);
    wr(iomm, pinmmr3, 0x02020202u);
    EXPECT_EQ(rd(iomm, pinmmr3), 0x02020202u);
}

TEST(VimModel, VectorRegistersOfferThePhantomVectorAndMasksSetAndClear)
{
    // Vim is built on a reference to this RAM and reads its vectors from there, so the RAM is
    // declared first and outlives it.
    VimRam ram;
    Vim vim(ram);
    wr(ram, 0, 0x00001234u);
    EXPECT_EQ(rd(vim, offsetof(vimBASE_t, IRQVECREG)), 0x00001234u);
    EXPECT_EQ(rd(vim, offsetof(vimBASE_t, FIQVECREG)), 0x00001234u);
    // The second CHANCTRL word covers channels 4 to 7, one byte each, with the lowest channel in
    // the top byte.
    EXPECT_EQ(rd(vim, offsetof(vimBASE_t, CHANCTRL) + 4), 0x04050607u) << "request n on channel n at reset";
    wr(vim, offsetof(vimBASE_t, REQMASKSET) + 4, 0xF0u);
    wr(vim, offsetof(vimBASE_t, REQMASKCLR) + 4, 0x30u);
    // 0xF0 set, then 0x30 cleared, leaves 0xC0.
    EXPECT_EQ(rd(vim, offsetof(vimBASE_t, REQMASKSET) + 4), 0xC0u);
    std::uint32_t v;
    EXPECT_FALSE(ram.read(4 * VimRam::ENTRIES, 4, v)) << "past the last vector";
}

TEST(EsmModel, GroupThreeStatusComesFromTheBoardAtEveryReset)
{
    // The argument is the group three status that the model starts with; SR1 + 8 is the third word
    // of the status array.
    Esm esm(0x8u);
    EXPECT_EQ(rd(esm, offsetof(esmBASE_t, SR1) + 8), 0x8u);
    wr(esm, offsetof(esmBASE_t, SR1) + 8, 0x8u); // write 1 to clear
    EXPECT_EQ(rd(esm, offsetof(esmBASE_t, SR1) + 8), 0u);
    // The flag was cleared just before, so seeing it again shows that reset() reloads the
    // constructor's value.
    esm.reset();
    EXPECT_EQ(rd(esm, offsetof(esmBASE_t, SR1) + 8), 0x8u);
    wr(esm, offsetof(esmBASE_t, IESR4), 0x11u);
    wr(esm, offsetof(esmBASE_t, IECR4), 0x01u);
    // Set and clear registers are two views of one value: 0x11 & ~0x01 = 0x10, read here through
    // the clear side.
    EXPECT_EQ(rd(esm, offsetof(esmBASE_t, IECR4)), 0x10u);
}

// The RTI on its own: a clock the test sets, and the request lines it drives.
struct RtiClock : BoardServices {
    std::uint64_t t = 0;
    std::vector<std::string> violations;
    std::uint64_t now() const override { return t; }
    std::uint8_t *flash() override { return nullptr; }
    std::uint32_t flash_size() const override { return 0; }
    void set_flash_accessible(bool) override {}
    void violation(const std::string &what) override { violations.push_back(what); }
    void power_cut(const std::string &) override {}
};
struct Requests : RequestLines {
    std::uint32_t active = 0;
    void set_request(unsigned r, bool on) override { active = on ? active | (1u << r) : active & ~(1u << r); }
};

// Counter 1 (RTICPUC1 = 1: a step every 2 RTICLK ticks, 4 cycles) near its
// end, compare 1 following it: the match at its time exactly, the update
// value added, the up-counter latched by the FRC read, the flag written
// clear lowering the request, and the overflow flagging on the wrap.
TEST(RtiModel, CountersFollowTheClockAndMatchesAndOverflowsDriveTheRequests)
{
    RtiClock c;
    Requests q;
    Rti rti(c, q);
    wr(rti, 0x38, 1);            // RTICPUC1
    wr(rti, 0x30, 0xFFFFFFF0u);  // RTIFRC1
    wr(rti, 0x0C, 0x10u);        // RTICOMPCTRL: compare 1 follows counter 1
    wr(rti, 0x58, 0xFFFFFFF8u);  // RTICOMP1
    wr(rti, 0x5C, 4);            // RTIUDCP1
    wr(rti, 0x80, (1u << 1) | (1u << 18)); // compare 1 and overflow 1
    wr(rti, 0x00, 2u);           // RTIGCTRL: counter 1 on at 0
    EXPECT_EQ(rti.next_event(), 8u * 4u);
    c.t = 8 * 4 - 1;
    rti.tick(c.t);
    EXPECT_EQ(q.active, 0u);
    c.t = 8 * 4;
    rti.tick(c.t);
    EXPECT_EQ(q.active, 1u << 3) << "compare 1 is request 3";
    EXPECT_EQ(rd(rti, 0x58), 0xFFFFFFFCu);
    c.t = 8 * 4 + 6;
    EXPECT_EQ(rd(rti, 0x30), 0xFFFFFFF9u);
    EXPECT_EQ(rd(rti, 0x34), 1u) << "RTIUC1 as latched by the read of RTIFRC1";
    wr(rti, 0x88, 1u << 1);
    EXPECT_EQ(q.active, 0u);
    c.t = 16 * 4;
    rti.tick(c.t);
    EXPECT_EQ(rti.flags(), (1u << 1) | (1u << 18)) << "matched at 0xFFFFFFFC and 0, and wrapped";
    EXPECT_EQ(q.active, (1u << 3) | (1u << 7));
    EXPECT_EQ(rd(rti, 0x10), 0u) << "counter 0 never ran";
    wr(rti, 0x90, 0xA98559DAu);
    ASSERT_EQ(c.violations.size(), 1u);
    EXPECT_NE(c.violations[0].find("RTIDWDCTRL"), std::string::npos) << c.violations[0];
}

} // namespace
