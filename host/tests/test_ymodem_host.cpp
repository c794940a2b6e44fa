// The host YMODEM library (kestrel-load's sender and receiver): against the
// real lrzsz rb and sb, and against a scripted receiver that does what real
// lines do (queued "C"s, a lost ACK, junk between packets).
#include "harness.hpp"
#include "ymodem.hpp"
#include "ymodem_peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

using namespace kestrel::test;
using namespace std::chrono_literals;
using kestrel::ymodem::Bytes;
namespace y = kestrel::ymodem;

y::Timeouts short_timeouts()
{
    y::Timeouts t;
    t.start = t.header = 20s;
    t.reply = 5s;
    t.byte = 2s;
    return t;
}

TEST(HostYmodem, SenderToRb)
{
    TempDir dir;
    const Bytes file = ymodem::pattern(5000, 9); // four full packets and a padded one
    Peer rb({"rb", "--ymodem", "-y"}, dir.path());
    y::FdStream s(rb.take_line_fd());
    y::Channel ch(s);
    y::SendOptions o;
    o.timeouts = short_timeouts();
    const y::Result r = y::send_file(ch, "out.bin", file, o);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(rb.wait(60s), 0) << rb.stderr_text();
    EXPECT_EQ(read_bytes(dir.file("out.bin")), file);
}

TEST(HostYmodem, ReceiverFromSb)
{
    TempDir dir;
    const Bytes file = ymodem::pattern(4700, 4); // sb -k mixes 1024- and 128-byte packets
    write_file(dir.file("in.bin"), file);
    Peer sb({"sb", "--ymodem", "-k", "in.bin"}, dir.path());
    y::FdStream s(sb.take_line_fd());
    y::Channel ch(s);
    y::ReceiveOptions o;
    o.timeouts = short_timeouts();
    const y::Received got = y::receive_file(ch, o);
    EXPECT_TRUE(got.result.ok) << got.result.error;
    EXPECT_EQ(got.name, "in.bin");
    EXPECT_EQ(got.size, file.size());
    EXPECT_EQ(got.data, file);
    EXPECT_EQ(sb.wait(60s), 0) << sb.stderr_text();
}

// The test's end of the line: reads whole packets (checked with the peer's own CRC) or single bytes.
class ScriptedPeer {
public:
    explicit ScriptedPeer(int fd) : fd_(fd) {}
    void send(const std::string &bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    // The next packet (or a single control byte as a 1-byte vector).
    Bytes next()
    {
        Bytes raw;
        std::uint8_t b = 0;
        if (!get(b))
            return raw;
        raw.push_back(b);
        if (b != ymodem::SOH && b != ymodem::STX)
            return raw;
        const std::size_t rest = (b == ymodem::STX ? 1024 : 128) + 4;
        while (raw.size() < rest + 1 && get(b))
            raw.push_back(b);
        return raw;
    }

private:
    bool get(std::uint8_t &b)
    {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 10000) == 1 && ::read(fd_, &b, 1) == 1;
    }
    int fd_;
};

// One side of the library in a thread, on one end of a socketpair; the test
// holds the other end.
class LineThread {
public:
    LineThread()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_) != 0)
            throw std::runtime_error("socketpair");
    }
    ~LineThread()
    {
        shutdown(sv_[1], SHUT_RDWR); // a test that stopped early ends the thread at once
        join();
        close(sv_[1]);
    }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    int peer_fd() const { return sv_[1]; }
    void send(const Bytes &b) { ASSERT_EQ(::write(sv_[1], b.data(), b.size()), static_cast<ssize_t>(b.size())); }

protected:
    int sv_[2];
    std::thread thread_;
};

class SenderThread : public LineThread {
public:
    SenderThread(const Bytes &file, y::Result &result, y::Millis reply = y::Millis(5000))
    {
        thread_ = std::thread([this, file, &result, reply] {
            y::FdStream s(sv_[0]);
            y::Channel ch(s);
            y::SendOptions o;
            o.timeouts = short_timeouts();
            o.timeouts.reply = reply;
            result = y::send_file(ch, "f.bin", file, o);
        });
    }
};

class ReceiverThread : public LineThread {
public:
    explicit ReceiverThread(y::Received &got)
    {
        thread_ = std::thread([this, &got] {
            y::FdStream s(sv_[0]);
            y::Channel ch(s);
            y::ReceiveOptions o;
            o.timeouts = short_timeouts();
            got = y::receive_file(ch, o);
        });
    }
};

TEST(HostYmodem, SenderSurvivesQueuedCsALostAckAndJunk)
{
    const Bytes file = ymodem::pattern(3 * 1024 + 10, 2);
    y::Result result;
    SenderThread sender(file, result);
    ScriptedPeer rx(sender.peer_fd());
    rx.send("CCC"); // "C"s that queued up before the sender read them: one header only
    ymodem::Packet p;
    ASSERT_TRUE(ymodem::parse_packet(rx.next(), p));
    EXPECT_EQ(p.block, 0);
    EXPECT_EQ(std::string(p.field.begin(), p.field.begin() + 11), std::string("f.bin\0" "3082", 10) + '\0');
    rx.send("\x06" "C");
    Bytes got;
    unsigned packets = 0;
    for (unsigned block = 1; block <= 4; ++block) {
        ASSERT_TRUE(ymodem::parse_packet(rx.next(), p)) << "packet " << block;
        ++packets;
        ASSERT_TRUE(p.crc_ok);
        ASSERT_EQ(p.block, block);
        if (block == 2 && packets == 2) {
            // The ACK is lost; the receiver's timeout asks again with "C".
            rx.send("C");
            ASSERT_TRUE(ymodem::parse_packet(rx.next(), p));
            ++packets;
            ASSERT_EQ(p.block, 2) << "the same packet again";
        }
        got.insert(got.end(), p.field.begin(), p.field.end());
        rx.send(block == 3 ? std::string("\x00\x55\x7f", 3) + "\x06" : "\x06"); // junk before an ACK
    }
    EXPECT_EQ(rx.next(), Bytes{ymodem::EOT});
    rx.send("\x06" "C");
    ASSERT_TRUE(ymodem::parse_packet(rx.next(), p));
    EXPECT_EQ(p.block, 0);
    EXPECT_EQ(p.field, Bytes(128, 0)) << "the end-of-batch header";
    rx.send("\x06");
    sender.join();
    EXPECT_TRUE(result.ok) << result.error;
    got.resize(file.size());
    EXPECT_EQ(got, file);
    EXPECT_EQ(packets, 5u);
}

// The library's receiver against a scripted sender: a damaged packet is
// refused with NAK and taken when sent again, a repeat of the last packet
// (its ACK lost) is acknowledged and not kept twice, 128- and 1024-byte
// packets mix, and the file is cut to the header's size.
TEST(HostYmodem, ReceiverRefusesDamageAndDropsRepeats)
{
    y::Received got;
    ReceiverThread receiver(got);
    const Bytes image = ymodem::pattern(2100, 8);
    ScriptedPeer tx(receiver.peer_fd()); // reads what the receiver answers
    auto send = [&](const Bytes &b) { receiver.send(b); };
    auto answer = [&] { const Bytes a = tx.next(); return a.empty() ? -1 : a[0]; };
    EXPECT_EQ(answer(), 'C');
    send(ymodem::header("f.bin", "2100"));
    EXPECT_EQ(answer(), ymodem::ACK);
    EXPECT_EQ(answer(), 'C');
    Bytes damaged = ymodem::data_packet(1, image, 0);
    damaged[500] ^= 0x01;
    send(damaged);
    EXPECT_EQ(answer(), ymodem::NAK) << "a damaged packet";
    send(ymodem::data_packet(1, image, 0));
    EXPECT_EQ(answer(), ymodem::ACK);
    send(ymodem::data_packet(1, image, 0));
    EXPECT_EQ(answer(), ymodem::ACK) << "a repeat is acknowledged";
    send(ymodem::data_packet(2, image, 1024));
    EXPECT_EQ(answer(), ymodem::ACK);
    send(ymodem::data_packet(3, image, 2048, ymodem::SOH));
    EXPECT_EQ(answer(), ymodem::ACK);
    send({ymodem::EOT});
    EXPECT_EQ(answer(), ymodem::ACK);
    EXPECT_EQ(answer(), 'C');
    send(ymodem::end_of_batch());
    EXPECT_EQ(answer(), ymodem::ACK);
    receiver.join();
    EXPECT_TRUE(got.result.ok) << got.result.error;
    EXPECT_EQ(got.name, "f.bin");
    EXPECT_EQ(got.data, image);
}

// A receiver that refuses a data packet ten times, or stays silent: the
// sender gives up with CAN CAN, after ten sends or three silences.
struct GiveUpCase {
    const char *label;
    const char *answer; // to each send of packet 1; empty: silence
    int sends;
    const char *error;
};
void PrintTo(const GiveUpCase &c, std::ostream *os) { *os << c.label; }

class HostYmodemGivesUp : public ::testing::TestWithParam<GiveUpCase> {};

TEST_P(HostYmodemGivesUp, WithCanCan)
{
    const GiveUpCase &c = GetParam();
    y::Result result;
    SenderThread sender(ymodem::pattern(100, 1), result, y::Millis(300));
    ScriptedPeer rx(sender.peer_fd());
    rx.send("C");
    ymodem::Packet p;
    ASSERT_TRUE(ymodem::parse_packet(rx.next(), p));
    rx.send("\x06" "C");
    for (int i = 0; i < c.sends; ++i) {
        ASSERT_TRUE(ymodem::parse_packet(rx.next(), p)) << "send " << i + 1;
        EXPECT_EQ(p.block, 1);
        if (c.answer[0] != 0)
            rx.send(c.answer);
    }
    EXPECT_EQ(rx.next(), Bytes{ymodem::CAN});
    EXPECT_EQ(rx.next(), Bytes{ymodem::CAN});
    sender.join();
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
}

INSTANTIATE_TEST_SUITE_P(Answers, HostYmodemGivesUp,
                         ::testing::Values(GiveUpCase{"TenNaks", "\x15", 10, "after 10 tries"},
                                           GiveUpCase{"TenCs", "C", 10, "after 10 tries"},
                                           GiveUpCase{"Silence", "", 3, "no answer to packet 1"}),
                         [](const auto &info) { return std::string(info.param.label); });

} // namespace

namespace {

// What the sender sends next, whole, once nothing else is on its way: a
// sender that runs ahead of the answers shows up as bytes behind it.
Bytes next_alone(int fd, ScriptedPeer &rx)
{
    Bytes b = rx.next();
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 1)
        ADD_FAILURE() << "more was sent behind " << b.size() << " bytes before it was answered";
    return b;
}

// Line faults around the sender's packets cost at most one resend, and a
// receiver that has given up (its text where an answer belongs) is told
// nothing more.
struct SenderFault {
    const char *label;
    const char *after_packet_1; // the answer to packet 1
    const char *after_eot;      // the answer to the first EOT
    bool sends_eot_twice;
};
void PrintTo(const SenderFault &c, std::ostream *os) { *os << c.label; }

class HostYmodemSenderFault : public ::testing::TestWithParam<SenderFault> {};

TEST_P(HostYmodemSenderFault, CostsAtMostAResend)
{
    const SenderFault &c = GetParam();
    const Bytes file = ymodem::pattern(2 * 1024, 3);
    y::Result result;
    SenderThread sender(file, result);
    ScriptedPeer rx(sender.peer_fd());
    rx.send("C");
    ymodem::Packet p;
    ASSERT_TRUE(ymodem::parse_packet(next_alone(sender.peer_fd(), rx), p));
    rx.send("\x06" "C");
    ASSERT_TRUE(ymodem::parse_packet(next_alone(sender.peer_fd(), rx), p));
    ASSERT_EQ(p.block, 1);
    rx.send(c.after_packet_1);
    ASSERT_TRUE(ymodem::parse_packet(next_alone(sender.peer_fd(), rx), p));
    ASSERT_EQ(p.block, 2) << "packet 2 next, once";
    rx.send("\x06");
    EXPECT_EQ(next_alone(sender.peer_fd(), rx), Bytes{ymodem::EOT});
    rx.send(c.after_eot);
    if (c.sends_eot_twice) {
        EXPECT_EQ(next_alone(sender.peer_fd(), rx), Bytes{ymodem::EOT}) << "EOT again";
        rx.send("\x06" "C");
    }
    ASSERT_TRUE(ymodem::parse_packet(next_alone(sender.peer_fd(), rx), p));
    EXPECT_EQ(p.field, Bytes(128, 0)) << "the end-of-batch header";
    rx.send("\x06");
    sender.join();
    EXPECT_TRUE(result.ok) << result.error;
}

INSTANTIATE_TEST_SUITE_P(Faults, HostYmodemSenderFault,
                         ::testing::Values(SenderFault{"DuplicatedAck", "\x06\x06", "\x06" "C", false},
                                           SenderFault{"SpuriousNakBeforeTheAck", "\x15\x06", "\x06" "C", false},
                                           SenderFault{"DamagedEotAnsweredWithC", "\x06", "C", true}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(HostYmodem, SenderStopsOnceTheReceiverHasGivenUp)
{
    const std::string reason = "\n\rFailed to receive the file!\n\rToo many errors on the line.\n\r";
    y::Result result;
    SenderThread sender(ymodem::pattern(3 * 1024, 5), result);
    ScriptedPeer rx(sender.peer_fd());
    rx.send("C");
    ymodem::Packet p;
    ASSERT_TRUE(ymodem::parse_packet(rx.next(), p));
    rx.send("\x06" "C");
    ASSERT_TRUE(ymodem::parse_packet(rx.next(), p));
    rx.send("C" + reason); // a last "C", then the menu's text
    sender.join();
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.peer_text.find(reason), std::string::npos) << result.peer_text;
    char c = 0;
    EXPECT_EQ(::read(sender.peer_fd(), &c, 1), 0) << "bytes sent after the receiver gave up (the end of the line follows)";
}

TEST(HostYmodem, ReceiverStopsOnceTheSenderHasGivenUp)
{
    y::Received got;
    ReceiverThread receiver(got);
    const Bytes image = ymodem::pattern(3000, 8);
    ScriptedPeer tx(receiver.peer_fd());
    auto send = [&](const Bytes &b) { receiver.send(b); };
    EXPECT_EQ(tx.next(), Bytes{'C'});
    send(ymodem::header("f.bin", "3000"));
    EXPECT_EQ(tx.next(), Bytes{ymodem::ACK});
    EXPECT_EQ(tx.next(), Bytes{'C'});
    send(ymodem::data_packet(1, image, 0));
    EXPECT_EQ(tx.next(), Bytes{ymodem::ACK});
    const std::string reason = "\n\rError occured while transmitting\n\rThe receiver stopped answering.\n\r";
    send(Bytes(reason.begin(), reason.end()));
    receiver.join();
    EXPECT_FALSE(got.result.ok);
    EXPECT_EQ(got.result.peer_text, reason);
    char c = 0;
    EXPECT_EQ(::read(receiver.peer_fd(), &c, 1), 0) << "bytes sent after the sender gave up (the end of the line follows)";
}

} // namespace

namespace {

// A line that takes nothing more (its reader stopped): a write waits for room
// until the cancel flag is set, and then ends at once, as Ctrl-C needs.
TEST(HostYmodem, AWriteToAFullLineEndsOnCancel)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::atomic<bool> cancel{false};
    y::FdStream s(sv[0]);
    y::Channel ch(s);
    ch.set_cancel(&cancel);
    const Bytes big(8u << 20, 0x55); // far more than the socket buffers hold
    std::atomic<bool> wrote{true}, done{false};
    std::thread writer([&] {
        wrote = ch.put(big.data(), big.size());
        done = true;
    });
    std::this_thread::sleep_for(300ms);
    cancel = true;
    const auto end = std::chrono::steady_clock::now() + y::ByteStream::WRITE_TIMEOUT / 2;
    while (!done && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(done) << "the write waited on for room";
    close(sv[1]); // ends a write still waiting
    writer.join();
    EXPECT_FALSE(wrote);
}

} // namespace
