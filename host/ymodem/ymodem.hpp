// Host-side YMODEM (CRC-16, 1024-byte packets): a sender and a receiver over
// a small byte-stream interface, for the loader and for test peers alike.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace kestrel::ymodem {

using Bytes = std::vector<std::uint8_t>;
using Millis = std::chrono::milliseconds;

constexpr std::uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18, CRC_REQUEST = 'C';
constexpr std::size_t SMALL_PACKET = 128, LARGE_PACKET = 1024;

// CRC-16/XMODEM (polynomial 0x1021, initial 0, not reflected).
std::uint16_t crc16(const std::uint8_t *data, std::size_t n);

// The byte stream under a transfer: a serial port, a pty, a socket.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Sends every byte; false when the line is gone, or once the cancel flag
    // is set and the line takes no more at once (a wait for room looks at
    // the flag at least every WRITE_STEP).
    virtual bool write(const std::uint8_t *data, std::size_t n) = 0;
    // Waits up to `timeout` for bytes and takes up to `max` of them: the count,
    // 0 when none came, -1 when the line is gone.
    virtual long read(std::uint8_t *buf, std::size_t max, Millis timeout) = 0;
    // The flag (set by a signal handler) that ends a write's wait for room.
    virtual void set_cancel(const std::atomic<bool> *cancel) { cancel_ = cancel; }

    static constexpr Millis WRITE_STEP{100};
    static constexpr Millis WRITE_TIMEOUT{10000}; // a line that takes nothing for this long is gone

protected:
    bool cancelled() const { return cancel_ != nullptr && cancel_->load(); }

private:
    const std::atomic<bool> *cancel_ = nullptr;
};

// A byte stream over a descriptor it owns (a pty, a socket, a pipe),
// non-blocking or not. Writes to a socket whose peer has gone fail instead of
// raising SIGPIPE.
class FdStream : public ByteStream {
public:
    explicit FdStream(int fd);
    ~FdStream() override;
    FdStream(const FdStream &) = delete;
    FdStream &operator=(const FdStream &) = delete;
    bool write(const std::uint8_t *data, std::size_t n) override;
    long read(std::uint8_t *buf, std::size_t max, Millis timeout) override;

private:
    int fd_;
    bool socket_;
};

// A buffered reader and writer over a stream, shared by the protocol and by
// whatever text dialogue surrounds it, so no received byte is lost between them.
class Channel {
public:
    static constexpr int TIMEOUT = -1;
    static constexpr int CLOSED = -2;

    explicit Channel(ByteStream &stream) : stream_(stream) {}
    // The next byte, TIMEOUT, or CLOSED. Returns CLOSED at once once `cancel` is set.
    int get(Millis timeout);
    bool put(const std::uint8_t *data, std::size_t n);
    bool put(std::uint8_t byte) { return put(&byte, 1); }
    bool put(const std::string &text) { return put(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()); }
    // Gives a byte back: the next get returns it.
    void unget(std::uint8_t byte) { buffer_.push_front(byte); }
    // Discards what has arrived until the line has been quiet for `quiet`
    // (0: only what is there now). Returns how many bytes went.
    std::size_t purge(Millis quiet = Millis(0));
    bool closed() const { return closed_; }
    // Set from elsewhere (a signal handler's flag) to end every wait.
    void set_cancel(const std::atomic<bool> *cancel)
    {
        cancel_ = cancel;
        stream_.set_cancel(cancel); // its writes wait for room
    }
    bool cancelled() const { return cancel_ != nullptr && cancel_->load(); }

private:
    bool fill(Millis timeout);

    ByteStream &stream_;
    std::deque<std::uint8_t> buffer_;
    bool closed_ = false;
    const std::atomic<bool> *cancel_ = nullptr;
};

// Called with the bytes done so far and the total.
using Progress = std::function<void(std::size_t done, std::size_t total)>;

struct Timeouts {
    Millis start{60000};  // for the receiver's first "C" / the sender's header
    Millis reply{10000};  // for the answer to a packet (the receiver may be programming flash)
    Millis header{60000}; // for the answer to the header (the receiver may be erasing flash)
    Millis byte{5000};    // between the bytes of one packet
};

struct Result {
    bool ok = false;
    bool cancelled_by_peer = false; // the other side sent CAN CAN
    std::string error;              // one line, empty when ok
    // Text the peer sent where a protocol answer belonged (it has left the
    // transfer and says why): nothing more was sent to it after that.
    std::string peer_text;
};

// Reads what the peer sends from `first` on until the line has been quiet
// for `quiet` (at most 4096 bytes or 3 s) or a protocol byte comes (left on
// the channel): the peer's text when it has left the transfer. Empty when
// `first` began no text (line noise, which is dropped).
std::string read_peer_text(Channel &ch, int first, Millis quiet = Millis(150));

struct SendOptions {
    Timeouts timeouts;
    Millis eot{3000};            // for the answer to EOT (rb answers only after a quiet second)
    unsigned header_silences = 2; // sends of the header answered by silence (the wait is long already)
    unsigned max_tries = 10;  // sends of one packet before giving up
    unsigned max_silences = 3; // of them, answered by silence (a dead line ends sooner)
    std::uint8_t fill = 0x1A; // pads the last packet
    Progress progress;
};

// Sends one file as a batch of one: waits for "C", header, 1024-byte data
// packets, EOT, end-of-batch header. Gives up with CAN CAN after
// `max_tries` sends of one packet, and on CAN CAN from the receiver stops
// at once.
Result send_file(Channel &ch, const std::string &name, const Bytes &data, const SendOptions &options = {});

struct ReceiveOptions {
    Timeouts timeouts;
    unsigned max_errors = 10;         // bad or missing packets in a row
    std::size_t max_size = 64u << 20; // refuse larger files
    bool send_first_c = true;         // false when the peer's start byte has gone already
    Millis settle{200};               // quiet awaited after a damaged packet before asking again
    Progress progress;
};

struct Received {
    Result result;
    std::string name;
    std::size_t size = 0; // from the header
    Bytes data;           // cut to the header's size when it gave one
};

// Receives one batch and keeps its first file.
Received receive_file(Channel &ch, const ReceiveOptions &options = {});

// Packet helpers (shared by both sides and usable by test peers).
Bytes make_packet(std::uint8_t start, unsigned block, const std::uint8_t *data, std::size_t n, std::uint8_t fill);
Bytes make_header(const std::string &name, std::size_t size);

} // namespace kestrel::ymodem
