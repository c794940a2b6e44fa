// The faulty line on purpose: its faults text, and the fault layer over a
// socketpair backend in both directions (the same seed gives the same
// faults, the rates hold, one direction leaves the other alone, stalls hold
// the line). The real sb through it is in test_ymodem_lrzsz_faults.cpp.
#include "line_faults.hpp"
#include "pty_user.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using kestrel::board::FaultyLine;
using kestrel::board::FdSerial;
using kestrel::board::LineFaults;
using kestrel::board::parse_line_faults;
using kestrel::board::PtySerial;
using kestrel::test::PtyUser;

TEST(LineFaultsSpec, ReadsEveryKeyAndRefusesBadItemsNamingThem)
{
    const LineFaults f = parse_line_faults("drop=0.01,change=2.5%,insert=0,stall=0.001:250,dir=to-board,seed=42");
    EXPECT_DOUBLE_EQ(f.drop, 0.01);
    EXPECT_DOUBLE_EQ(f.change, 0.025);
    EXPECT_DOUBLE_EQ(f.insert, 0);
    EXPECT_DOUBLE_EQ(f.stall, 0.001);
    EXPECT_EQ(f.stall_ms, 250u);
    EXPECT_TRUE(f.to_board);
    EXPECT_FALSE(f.from_board);
    EXPECT_EQ(f.seed, 42u);
    const LineFaults d = parse_line_faults("dir=from-board");
    EXPECT_FALSE(d.to_board);
    EXPECT_TRUE(d.from_board);
    EXPECT_EQ(d.seed, 1u); // the default: reproducible without a seed too

    struct Bad {
        const char *faults;
        const char *said;
    };
    const Bad bad[] = {
        {"", "no fault given"},
        {"drop", "'drop': expects KEY=VALUE"},
        {"drop=0.1,,change=0.1", "'': expects KEY=VALUE"},
        {"drop=1.5", "'drop=1.5': a rate is at most 1"},
        {"drop=101%", "at most 1"},
        {"drop=-0.1", "'drop=-0.1': a rate is a number"},
        {"drop=abc", "a rate is a number"},
        {"drop=nan", "a rate is a number"},
        {"stall=0.1", "'stall=0.1': expects stall=RATE:MS"},
        {"stall=0.1:-5", "expects a whole number"},
        {"stall=0.1:99999", "from 0 to 60000"},
        {"dir=up", "'dir=up': the direction is both, to-board or from-board"},
        {"seed=1x", "'seed=1x': expects a whole number"},
        {"bits=3", "unknown key 'bits'"},
    };
    for (const Bad &b : bad) {
        try {
            parse_line_faults(b.faults);
            ADD_FAILURE() << "accepted: " << b.faults;
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find(b.said), std::string::npos) << b.faults << ": " << e.what();
        }
    }
}

// A fault layer over one end of a socketpair; the test holds the other end.
struct Wire {
    explicit Wire(const std::string &faults)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            throw std::runtime_error("socketpair");
        peer = sv[1];
        line = std::make_unique<FaultyLine>(std::make_unique<FdSerial>(sv[0], sv[0], true), parse_line_faults(faults));
    }
    ~Wire() { close(peer); }

    // The board sends `bytes`; what reaches the peer.
    std::string from_board(const std::string &bytes)
    {
        std::string got;
        for (std::size_t at = 0; at < bytes.size(); at += 512) {
            const std::string chunk = bytes.substr(at, 512);
            line->write(reinterpret_cast<const std::uint8_t *>(chunk.data()), chunk.size());
            got += drain(0);
        }
        while (line->holding()) {
            line->can_receive(10); // held output leaves while the board waits
            got += drain(0);
        }
        return got + drain(20);
    }
    // The peer sends `bytes`; what the board receives.
    std::string to_board(const std::string &bytes)
    {
        std::string got;
        for (std::size_t at = 0; at < bytes.size(); at += 512) {
            const std::size_t n = std::min<std::size_t>(512, bytes.size() - at);
            EXPECT_EQ(::write(peer, bytes.data() + at, n), static_cast<ssize_t>(n));
            got += receive(0);
        }
        return got + receive(300);
    }
    std::string drain(int wait_ms)
    {
        std::string got;
        char buf[4096];
        pollfd p{peer, POLLIN, 0};
        while (poll(&p, 1, wait_ms) > 0) {
            const ssize_t n = ::read(peer, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    // What the board receives until the line is quiet for `quiet_ms`.
    std::string receive(int quiet_ms)
    {
        std::string got;
        std::uint8_t buf[4096];
        while (line->can_receive(quiet_ms))
            got.append(reinterpret_cast<const char *>(buf), line->receive(buf, sizeof buf));
        return got;
    }

    int peer = -1;
    std::unique_ptr<FaultyLine> line;
};

std::string pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return s;
}

TEST(LineFaults, TheSameSeedGivesTheSameFaultsAtTheirRatesInTheDirectionsAsked)
{
    const std::string sent = pattern(20'000);
    const std::string faults = "drop=0.02,change=0.03,insert=0.01";
    Wire a(faults + ",seed=7"), b(faults + ",seed=7"), c(faults + ",seed=8");
    const std::string out_a = a.from_board(sent), in_a = a.to_board(sent);
    EXPECT_EQ(b.from_board(sent), out_a);
    EXPECT_EQ(b.to_board(sent), in_a);
    EXPECT_NE(c.from_board(sent), out_a);
    EXPECT_NE(out_a, in_a); // each direction has its own faults

    for (const FaultyLine::Counts &n : {a.line->from_board_counts(), a.line->to_board_counts()}) {
        EXPECT_EQ(n.bytes, sent.size());
        EXPECT_NEAR(static_cast<double>(n.dropped), 400, 100);
        EXPECT_NEAR(static_cast<double>(n.changed), 600, 120);
        EXPECT_NEAR(static_cast<double>(n.inserted), 200, 70);
        EXPECT_EQ(n.stalls, 0u);
    }
    EXPECT_EQ(out_a.size(), sent.size() - a.line->from_board_counts().dropped + a.line->from_board_counts().inserted);

    // One direction only: the other passes every byte as it is.
    Wire up(faults + ",dir=to-board"), down(faults + ",dir=from-board");
    EXPECT_EQ(up.from_board(sent), sent);
    EXPECT_NE(up.to_board(sent), sent);
    EXPECT_EQ(down.to_board(sent), sent);
    EXPECT_NE(down.from_board(sent), sent);
}

// A changed byte always has another value: as many bytes differ as were counted.
TEST(LineFaults, EveryChangedByteIsChanged)
{
    const std::string sent = pattern(20'000);
    for (const char *dir : {"from-board", "to-board"}) {
        Wire w(std::string("change=0.2,seed=3,dir=") + dir);
        const bool out = std::string(dir) == "from-board";
        const std::string got = out ? w.from_board(sent) : w.to_board(sent);
        ASSERT_EQ(got.size(), sent.size()) << dir;
        std::uint64_t differ = 0;
        for (std::size_t i = 0; i < sent.size(); ++i)
            differ += got[i] != sent[i] ? 1 : 0;
        const FaultyLine::Counts n = out ? w.line->from_board_counts() : w.line->to_board_counts();
        EXPECT_EQ(differ, n.changed) << dir;
        EXPECT_NEAR(static_cast<double>(n.changed), 4000, 400) << dir;
    }
}

TEST(LineFaults, AStallHoldsTheLineForItsTimeAndLosesNothing)
{
    const std::string sent = pattern(3000);
    for (const char *dir : {"to-board", "from-board"}) {
        SCOPED_TRACE(dir);
        Wire w(std::string("stall=0.002:100,seed=3,dir=") + dir);
        const auto start = std::chrono::steady_clock::now();
        const std::string got = std::string(dir) == "to-board" ? w.to_board(sent) : w.from_board(sent);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(got, sent);
        const auto &n = std::string(dir) == "to-board" ? w.line->to_board_counts() : w.line->from_board_counts();
        ASSERT_GE(n.stalls, 1u);
        EXPECT_GE(took, std::chrono::milliseconds(100) * n.stalls);
    }
}

TEST(LineFaults, ThePeersInputFlushesPassTheBadLine)
{
    // A receiver on the pty that discards its input after its answer (as rb
    // does): the board holds its next answer for that flush only when it sees
    // it, so the bad line must pass the flushes on as the pty reports them.
    auto pty = std::make_unique<PtySerial>();
    PtyUser peer(pty->slave_path());
    FaultyLine line(std::move(pty), parse_line_faults("drop=0.5,seed=5"));
    EXPECT_TRUE(line.reports_flushes());
    for (std::uint64_t flushes = 1; flushes <= 3; ++flushes) {
        peer.type("C");
        peer.flush_input();
        std::uint8_t buf[16];
        for (int i = 0; i < 50 && line.input_flushes() < flushes; ++i) {
            if (line.can_receive(20))
                (void)line.receive(buf, sizeof buf);
            line.look_for_flushes();
        }
        EXPECT_EQ(line.input_flushes(), flushes);
    }
}

} // namespace
