// The console's byte I/O, uPrintf's limit and delay of the real firmware,
// called by symbol on the board once it has booted.
#include "harness.hpp"

#include "HL_reg_map.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kestrel::test;

// Writes to TD count the bytes sent, as reads of RD count those received.
constexpr std::uint32_t FLR = SCI1_BASE + 0x1Cu, RD = SCI1_BASE + 0x34u, TD = SCI1_BASE + 0x38u;
constexpr std::uint32_t SCRATCH = 0x08060000u; // RAM far above the firmware's variables
// Outside the range of a byte, so it cannot be confused with a real 0xFF.
constexpr std::uint32_t NONE = 0xFFFFFFFFu;    // no byte sent before the call

class Console : public BootedBoard {
protected:
    // Calls `name`; the result of a successful call, counting register
    // accesses and output from the call's start.
    std::uint32_t call(const char *name, const std::vector<std::uint32_t> &args)
    {
        // Counts and output are cleared on every call, so expectations after it concern that call
        // alone; anything needed from an earlier call must be checked before the next one.
        board().memory().clear_access_counts();
        board().line().clear_output();
        const CallResult c = board().machine().call(board().images().address_of(name), args, limits(50'000'000));
        EXPECT_TRUE(c.ok()) << name << ": " << c.run;
        return c.r0;
    }
    // Puts a NUL-terminated copy in the board's RAM and returns its address. There is one buffer,
    // so each use overwrites the string before it.
    std::uint32_t text(const std::string &s)
    {
        std::vector<std::uint8_t> bytes(s.begin(), s.end());
        bytes.push_back(0);
        board().memory().write_memory(SCRATCH, bytes);
        return SCRATCH;
    }
    void send(std::uint32_t byte)
    {
        if (byte != NONE)
            board().line().feed(std::string(1, static_cast<char>(byte)));
    }
};

TEST_F(Console, GetCharPollsAtMostTimeoutTimesAndTellsAByteFromTheTimeout)
{
    struct Case {
        std::uint32_t timeout, byte;
        std::int32_t result;
        std::uint64_t polls, takes;
    };
    // With timeout 10 and 0xFF waiting, the first poll finds the byte: result 255, one FLR read,
    // one RD read. An empty line with timeout 1000 gives -1 after 1000 polls and no RD read.
    const Case cases[] = {
        {0, NONE, -1, 0, 0},  {0, 'x', -1, 0, 0}, // 0: not even a waiting byte is looked at
        {1, NONE, -1, 1, 0},  {1000, NONE, -1, 1000, 0},
        {10, 0xFF, 255, 1, 1}, {10, 0x00, 0, 1, 1}, {10, 'x', 'x', 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.timeout) + " " + std::to_string(c.byte));
        send(c.byte);
        EXPECT_EQ(static_cast<std::int32_t>(call("UART_getChar", {SCI1_BASE, c.timeout})), c.result);
        EXPECT_EQ(board().memory().accesses(FLR).reads, c.polls);
        EXPECT_EQ(board().memory().accesses(RD).reads, c.takes);
        // After {0, 'x'} the byte is still in the receiver; left there, the next case {1, NONE}
        // would return 'x' instead of timing out.
        if (c.byte != NONE && c.takes == 0)
            call("UART_getChar", {SCI1_BASE, 1}); // take it, for the next case
    }
}

TEST_F(Console, RxByteStoresTheByteOrZeroAfterAnEmptyPoll)
{
    struct Case {
        std::uint32_t timeout, byte;
        std::int32_t result;
        std::uint8_t stored;
    };
    // 0xAA is a marker written before each call. With timeout 0 it survives, three empty polls
    // replace it with 0, and a received byte replaces it with its value.
    const Case cases[] = {{0, NONE, -1, 0xAA}, {3, NONE, -1, 0x00}, {3, 0x41, 0, 0x41}, {3, 0xFF, 0, 0xFF}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.timeout) + " " + std::to_string(c.byte));
        board().memory().write_memory(SCRATCH, {0xAA});
        send(c.byte);
        EXPECT_EQ(static_cast<std::int32_t>(call("UART_rxByte", {SCI1_BASE, SCRATCH, c.timeout})), c.result);
        EXPECT_EQ(board().memory().read_memory(SCRATCH, 1)[0], c.stored);
    }
}

TEST_F(Console, ByteSendsWriteTheLowEightBitsOnly)
{
    // 0x141 keeps only 0x41, the letter A; in the same way 0xFFFFFF0A below becomes 0x0A, a
    // newline.
    EXPECT_EQ(call("UART_txByte", {SCI1_BASE, 0x141}), 0u);
    EXPECT_EQ(board().line().output(), "A");
    call("UART_putChar", {SCI1_BASE, 0xFFFFFF0A});
    EXPECT_EQ(board().line().output(), "\n");
    EXPECT_EQ(board().memory().accesses(TD).writes, 1u);
}

TEST_F(Console, Send32BitDataSendsEightUpperCaseDigits)
{
    // 0x1F shows the padding with leading zeros, and 0xA0000009 has the digits on either side of
    // the step from 9 to A.
    const std::pair<std::uint32_t, const char *> cases[] = {
        {0u, "00000000"}, {0x1Fu, "0000001F"}, {0xFFFFFFFFu, "FFFFFFFF"}, {0x1234ABCDu, "1234ABCD"}, {0xA0000009u, "A0000009"}};
    for (const auto &[value, digits] : cases) {
        call("UART_send32BitData", {SCI1_BASE, value});
        EXPECT_EQ(board().line().output(), digits);
    }
}

TEST_F(Console, PutStringSendsTheBytesAsTheyAre)
{
    for (const std::string s : {"", "a\nb", "\r\n\n x"}) {
        call("UART_putString", {SCI1_BASE, text(s)});
        EXPECT_EQ(board().line().output(), s);
        // An equal count of TD writes shows that no carriage return is added before a newline:
        // "a\nb" makes three writes.
        EXPECT_EQ(board().memory().accesses(TD).writes, s.size());
    }
}

TEST_F(Console, UartWriteSendsLengthBytesAndReturnsTheLength)
{
    // The length decides, not the terminator: length 1 sends only "a" from "abc", and 0 sends
    // nothing.
    for (const std::uint32_t length : {0u, 1u, 3u}) {
        EXPECT_EQ(call("uartWrite", {text("abc"), length}), length);
        EXPECT_EQ(board().line().output(), std::string("abc", length));
        EXPECT_EQ(board().memory().accesses(TD).writes, length);
    }
}

TEST_F(Console, UPrintfSendsAtMost254Characters)
{
    for (const std::size_t n : {253u, 254u, 255u, 300u}) {
        // Lengths 253 and 254 go out whole; 255 and 300 are cut to 254. The return value is the
        // number sent, not the untruncated length as with snprintf.
        const std::size_t sent = std::min<std::size_t>(n, 254);
        EXPECT_EQ(call("uPrintf", {text(std::string(n, 'x'))}), sent) << n;
        EXPECT_EQ(board().line().output(), std::string(sent, 'x')) << n;
    }
    // A format's conversions count towards the limit as they are expanded.
    EXPECT_EQ(call("uPrintf", {text(std::string(250, 'y') + "%08x"), 0xABCu}), 254u);
    // 0xABC expands to 00000abc; after 250 characters only four more fit, which are its first four
    // zeros.
    EXPECT_EQ(board().line().output(), std::string(250, 'y') + "0000");
}

TEST_F(Console, DelayMakesExactlyTheRequestedNumberOfPasses)
{
    // Every instruction of delay is watched: those of the loop run once per
    // pass, the others at most once per call.
    const kestrel::board::Symbol delay = *board().images().symbol("delay");
    ASSERT_GT(delay.size, 0u);
    // Bit 0 of a function's address can mark Thumb code, so it is cleared to get the real start.
    const std::uint32_t start = delay.address & ~1u, end = start + delay.size;
    for (std::uint32_t a = start; a < end; a += 4)
        board().debugger().watch_pc(a);
    // Returns the largest number of times one watched instruction ran during the call, with the
    // call's instruction count.
    auto passes = [&](std::uint32_t n) {
        // Hits add up over successive calls, so each address needs its own baseline.
        std::vector<std::uint64_t> before;
        for (std::uint32_t a = start; a < end; a += 4)
            before.push_back(board().debugger().pc_hits(a));
        const CallResult c = board().machine().call(board().images().address_of("delay"), {n}, limits(10'000'000));
        EXPECT_TRUE(c.ok()) << c.run;
        std::uint64_t most = 0;
        for (std::uint32_t a = start, i = 0; a < end; a += 4, ++i)
            most = std::max(most, board().debugger().pc_hits(a) - before[i]);
        return std::make_pair(most, c.run.instructions);
    };
    const auto [zero_most, zero_cost] = passes(0);
    EXPECT_LE(zero_most, 1u) << "delay(0) runs no loop pass";
    EXPECT_LT(zero_cost, 16u) << "delay(0) returns at once";
    // A loop removed by the optimiser would leave the largest count at 1 even for 1000.
    for (const std::uint32_t n : {1u, 2u, 10u, 1000u, 100000u})
        EXPECT_EQ(passes(n).first, n) << "the optimised build keeps every pass";
}

} // namespace
