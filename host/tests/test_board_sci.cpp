// SCI1 model: frame time from the programmed registers, the paced receive
// and transmit paths with overrun, the fast line, and the firmware's line
// settings as the model sees them.
#include "harness.hpp"

#include "HL_reg_map.h"
#include "sci.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <tuple>
#include <string>
#include <vector>

namespace {

using namespace kestrel::board;
using kestrel::test::boot_to_prompt;
using kestrel::test::make_board;
using kestrel::test::PROMPT;

// Narrows `offsetof` results to the register offset type in one place, so the accessors below need
// no casts.
constexpr std::uint32_t off(std::size_t o) { return static_cast<std::uint32_t>(o); }
// No parity bit is set, so with two stop bits and eight data bits a frame has 1 + 8 + 2 = 11 bits.
// SWNRST is part of the value, which is why `start()` masks it out for its first write.
constexpr std::uint32_t GCR1_8N2 =
    SCI_GCR1_TIMING | SCI_GCR1_CLOCK | SCI_GCR1_STOP | SCI_GCR1_RXENA | SCI_GCR1_TXENA | SCI_GCR1_SWNRST;
// 11 bits of 16 * 41 VCLK cycles each, two HCLK cycles per VCLK cycle.
constexpr std::uint64_t FRAME_8N2_115200 = 11u * 16u * 41u * 2u;

// Time stands still unless a test assigns `t`, so frame boundaries can be checked to the exact
// cycle.
struct Clock : BoardServices {
    std::uint64_t t = 0;
    std::uint64_t now() const override { return t; }
    std::uint8_t *flash() override { return nullptr; }
    std::uint32_t flash_size() const override { return 0; }
    void set_flash_accessible(bool) override {}
    void violation(const std::string &) override {}
    void power_cut(const std::string &) override {}
};

// The host's side: what it sent (and when) waits here until the model pulls it.
struct Wire : Sci::Line {
    // Holds a reference, not a copy: the clock must outlive the wire, and `when` records whatever
    // time the test has set.
    explicit Wire(const Clock &c) : clock(c) {}
    const Clock &clock;
    std::string out;
    std::vector<std::uint64_t> when;
    std::deque<std::pair<std::uint8_t, std::uint64_t>> sent;
    void transmitted(std::uint8_t b) override
    {
        out.push_back(static_cast<char>(b));
        when.push_back(clock.t);
    }
    // On an empty queue both outputs are left untouched and only the return value counts.
    // Otherwise the character leaves the queue, so `sent.size()` tells how many the model has not
    // yet taken.
    bool pull(std::uint8_t &byte, std::uint64_t &arrived) override
    {
        if (sent.empty())
            return false;
        std::tie(byte, arrived) = sent.front();
        sent.pop_front();
        return true;
    }
    bool input_waiting() const override { return !sent.empty(); }
    void flags_polled(bool) override {}
};

class SciModel : public ::testing::Test {
protected:
    Clock clock;
    // Member order matters: `wire` binds to `clock`, and `sci` is handed both. Being declared
    // last, `sci` is destroyed first.
    Wire wire{clock};
    std::unique_ptr<Sci> sci;

    // Replaces only the model. The clock and the wire keep their state, so time and queued
    // characters carry over.
    void make(LineMode mode) { sci = std::make_unique<Sci>(clock, wire, mode); }
    // A failed ASSERT here returns from this helper only; the calling test runs on.
    void w(std::size_t o, std::uint32_t v) { ASSERT_TRUE(sci->write(off(o), 4, v)); }
    std::uint32_t r(std::size_t o)
    {
        std::uint32_t v = 0;
        EXPECT_TRUE(sci->read(off(o), 4, v));
        return v;
    }
    std::uint32_t flr() { return r(offsetof(sciBASE_t, FLR)); }
    // The clock moves before the tick, because `transmitted()` stamps characters with `clock.t`,
    // not with the tick's argument.
    void at(std::uint64_t t)
    {
        clock.t = t;
        sci->tick(t);
    }
    // The firmware's set-up: out of reset, 8N2, BRS 40, pins in SCI function.
    void start(std::uint32_t gcr1 = GCR1_8N2, std::uint32_t format = 7, std::uint32_t brs = 40)
    {
        w(offsetof(sciBASE_t, GCR0), 1);
        w(offsetof(sciBASE_t, GCR1), gcr1 & ~SCI_GCR1_SWNRST);
        w(offsetof(sciBASE_t, BRS), brs);
        w(offsetof(sciBASE_t, FORMAT), format);
        w(offsetof(sciBASE_t, PIO0), SCI_PIO_RX | SCI_PIO_TX);
        w(offsetof(sciBASE_t, GCR1), gcr1);
    }
    // All characters arrive at the present time; the tick lets the model take the first at once,
    // if it is ready to receive.
    void receive(const std::string &s)
    {
        for (char c : s)
            wire.sent.emplace_back(static_cast<std::uint8_t>(c), clock.t);
        sci->tick(clock.t);
    }
};

TEST_F(SciModel, FrameTimeFollowsTheProgrammedFormatAndDivider)
{
    struct Case {
        std::uint32_t gcr1, format, brs;
        unsigned bits;
        std::uint64_t cycles;
    };
    // The 7E2 row has 1 + 7 + 1 + 2 = 11 bits, the same length as 8N2. The fractional M of 5 adds
    // five VCLK cycles to each bit: 11 * (656 + 5) * 2 = 14542 cycles against 14432. BRS 0 still
    // divides by 1, giving 352.
    const Case cases[] = {
        {GCR1_8N2, 7, 40, 11, FRAME_8N2_115200},
        {GCR1_8N2 & ~SCI_GCR1_STOP, 7, 40, 10, 10u * 16u * 41u * 2u},
        {GCR1_8N2 | SCI_GCR1_PARITY_EN | SCI_GCR1_PARITY, 6, 40, 11, 11u * 16u * 41u * 2u}, // 7E2
        {GCR1_8N2, 7, (5u << 24) | 40u, 11, 11u * (16u * 41u + 5u) * 2u},                 // fractional M
        {GCR1_8N2, 7, 0, 11, 11u * 16u * 2u},
    };
    for (const Case &c : cases) {
        make(LineMode::Paced);
        start(c.gcr1, c.format, c.brs);
        EXPECT_EQ(sci->frame_bits(), c.bits) << std::hex << c.gcr1 << " " << c.format;
        EXPECT_EQ(sci->frame_cycles(), c.cycles) << std::hex << c.brs;
    }
    make(LineMode::Paced);
    start();
    // One bit takes 16 * 41 * 2 = 1312 HCLK cycles, so this rate corresponds to an HCLK of 150
    // MHz. It is about 0.8% below 115200 because the divider is a whole number.
    EXPECT_NEAR(sci->baud(), 114329.3, 0.1);
}

TEST_F(SciModel, PacedReceiveDeliversAtTheLineRateAndOverrunsAnUnreadCharacter)
{
    make(LineMode::Paced);
    start();
    receive("ab");
    EXPECT_EQ(wire.sent.size(), 1u) << "the second waits with the host while the first is on the line";
    // One cycle short of the frame's end, 14431 of 14432, to pin the delivery to the exact cycle.
    at(FRAME_8N2_115200 - 1);
    EXPECT_EQ(flr() & SCI_RX_INT, 0u) << "the first character is still on the line";
    EXPECT_NE(flr() & SCI_BUSY, 0u);
    at(FRAME_8N2_115200);
    EXPECT_NE(flr() & SCI_RX_INT, 0u);
    // Not read: the second completes one frame later and replaces it.
    at(2 * FRAME_8N2_115200);
    EXPECT_NE(flr() & SCI_OE_INT, 0u);
    EXPECT_EQ(sci->overruns(), 1u);
    EXPECT_EQ(r(offsetof(sciBASE_t, RD)), static_cast<std::uint32_t>('b'));
    EXPECT_EQ(flr() & SCI_RX_INT, 0u) << "reading RD takes the character";
    EXPECT_NE(flr() & SCI_OE_INT, 0u) << "reading RD leaves the error flag";
    w(offsetof(sciBASE_t, FLR), SCI_OE_INT);
    EXPECT_EQ(flr() & SCI_OE_INT, 0u) << "written 1 clears it";
}

TEST_F(SciModel, CharactersSentWhileTheReceiverIsOffWaitForIt)
{
    make(LineMode::Paced);
    receive("xy"); // module still in reset
    const std::uint64_t on = 1'000'000;
    // The characters were queued at time 0, but their frames are timed from here, when the
    // receiver comes on.
    at(on);
    start();
    at(on + FRAME_8N2_115200 - 1);
    EXPECT_EQ(flr() & SCI_RX_INT, 0u);
    at(on + FRAME_8N2_115200);
    EXPECT_EQ(r(offsetof(sciBASE_t, RD)), static_cast<std::uint32_t>('x'));
    at(on + 2 * FRAME_8N2_115200);
    EXPECT_EQ(r(offsetof(sciBASE_t, RD)), static_cast<std::uint32_t>('y'));
    EXPECT_EQ(sci->overruns(), 0u);
    // A module reset keeps what the host sent but not yet delivered.
    receive("z");
    // 'z' is already on the line when the reset hits. It is not lost: its frame starts afresh
    // after `start()` and takes a full frame time from then.
    w(offsetof(sciBASE_t, GCR0), 0);
    EXPECT_EQ(r(offsetof(sciBASE_t, GCR1)), 0u) << "registers back at reset values";
    start();
    at(clock.t + FRAME_8N2_115200);
    EXPECT_EQ(r(offsetof(sciBASE_t, RD)), static_cast<std::uint32_t>('z'));
}

TEST_F(SciModel, PacedTransmitKeepsOneCharacterInTdWhileTheShiftRegisterSends)
{
    make(LineMode::Paced);
    start();
    // TX_INT means TD can take a character; TX_EMPTY means that the shift register is idle too.
    const std::uint32_t empty = SCI_TX_INT | SCI_TX_EMPTY;
    EXPECT_EQ(flr() & empty, empty);
    w(offsetof(sciBASE_t, TD), 'A');
    EXPECT_EQ(flr() & empty, SCI_TX_INT) << "TD free again, the shift register busy";
    // B is written at cycle 10 but has to wait for A's frame, so it ends at 28864, not at 10 +
    // 14432.
    at(10);
    w(offsetof(sciBASE_t, TD), 'B');
    EXPECT_EQ(flr() & empty, 0u) << "TD holds B";
    at(FRAME_8N2_115200);
    EXPECT_EQ(wire.out, "A");
    EXPECT_EQ(flr() & empty, SCI_TX_INT) << "B moved into the shift register";
    at(2 * FRAME_8N2_115200);
    EXPECT_EQ(wire.out, "AB");
    EXPECT_EQ(wire.when, (std::vector<std::uint64_t>{FRAME_8N2_115200, 2 * FRAME_8N2_115200}));
    EXPECT_EQ(flr() & empty, empty);
}

TEST_F(SciModel, NothingLeavesWithoutTheTxPinOrWhileHeldInReset)
{
    make(LineMode::Paced);
    // Ignored outright, so it does not count as dropped: `tx_dropped()` below is 1, for 'y' alone.
    w(offsetof(sciBASE_t, TD), 'x'); // held in reset: ignored
    start();
    w(offsetof(sciBASE_t, PIO0), SCI_PIO_RX); // TX pin back to GIO
    w(offsetof(sciBASE_t, TD), 'y');
    at(FRAME_8N2_115200);
    EXPECT_EQ(wire.out, "");
    EXPECT_EQ(sci->tx_dropped(), 1u);
}

TEST_F(SciModel, FastLineHandsOverOnReadAndNeverOverruns)
{
    make(LineMode::Fast);
    start();
    receive("abc");
    at(100 * FRAME_8N2_115200);
    EXPECT_EQ(wire.sent.size(), 2u) << "RD holds one; the rest wait with the host";
    std::string got;
    // Each read of RD frees it for the next waiting character without the clock moving, so the
    // loop ends once the host's queue is empty.
    while (flr() & SCI_RX_INT)
        got.push_back(static_cast<char>(r(offsetof(sciBASE_t, RD))));
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(sci->overruns(), 0u);
    w(offsetof(sciBASE_t, TD), 'Q');
    EXPECT_EQ(wire.out, "Q") << "output leaves at once";
    EXPECT_EQ(flr() & SCI_TX_EMPTY, SCI_TX_EMPTY);
}

TEST(SciOnFirmware, ThePromptLeavesAtTheBaudTheFirmwareProgrammed)
{
    // Printing the prompt alone takes this many frames on a paced line, which bounds the boot time
    // from below. The fast line must finish in under a quarter of that.
    const std::uint64_t prompt = std::string(PROMPT).size();
    for (const LineMode mode : {LineMode::Paced, LineMode::Fast}) {
        BoardOptions o;
        o.line = mode;
        auto b = make_board(o);
        boot_to_prompt(*b);
        EXPECT_NEAR(b->sci().baud(), 114329.3, 0.1);
        EXPECT_EQ(b->sci().frame_bits(), 11u) << "8 data bits, no parity, 2 stop bits";
        if (mode == LineMode::Paced)
            EXPECT_GE(b->machine().clock().now(), prompt * FRAME_8N2_115200);
        else
            EXPECT_LT(b->machine().clock().now(), prompt * FRAME_8N2_115200 / 4);
    }
}

} // namespace
