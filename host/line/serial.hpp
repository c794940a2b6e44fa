// Serial backends: where the host side of SCI1 goes. All share one narrow
// interface (can-receive, receive, write), so the board does not care whether
// the peer is this terminal, a pty, a Unix socket or a test's socketpair.
#pragma once

#include "console.hpp"
#include "pty_link.hpp"

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrel::board {

class SerialBackend {
public:
    virtual ~SerialBackend() = default;
    // True when bytes can be received now or arrive within `timeout_ms` (0:
    // only look). Returns early when the wake descriptor becomes readable.
    virtual bool can_receive(int timeout_ms) = 0;
    // Takes up to `max` received bytes without blocking; returns how many.
    virtual std::size_t receive(std::uint8_t *buf, std::size_t max) = 0;
    // Hands bytes to the peer. Never blocks for long: what the peer does not
    // take at once is kept and sent by later calls and by flush().
    virtual void write(const std::uint8_t *data, std::size_t n) = 0;
    virtual void flush() {}
    // Whether the backend sees the peer discard its input (a pty's slave side
    // flushed with tcflush), and how many such flushes it has seen so far:
    // statuses are taken as they come with the reads and looks, never data.
    virtual bool reports_flushes() const { return false; }
    virtual std::uint64_t input_flushes() const { return 0; }
    // Takes the flush reports that have come by now, and no data.
    virtual void look_for_flushes() {}
    // Output handed to write() that has not reached the peer's side yet.
    virtual std::size_t unsent() const { return 0; }
    // Waits up to `timeout_ms` for the peer to flush its input or to send a
    // byte (left where it is), and says which came first. Returns early
    // (Other) when the wake descriptor becomes readable.
    enum class FlushWait { Flushed, Input, Other };
    virtual FlushWait wait_for_flush(int timeout_ms)
    {
        (void)timeout_ms;
        return FlushWait::Other;
    }
    // The peer is gone for good (end of input on a descriptor backend).
    virtual bool closed() const { return false; }
    virtual std::string describe() const = 0;
    // The line a program prints when the backend is ready, telling the user
    // where to connect ("serial: /dev/pts/3"); empty when there is nothing to say.
    virtual std::string announcement() const { return {}; }
    // The escape-key console of a terminal backend (nullptr: none).
    virtual Console *console() { return nullptr; }
    // Whether the line is this terminal in raw mode (messages need "\r\n").
    virtual bool is_terminal() const { return false; }
    // Blocks until a peer is there to see the first output (a client on a
    // pty or socket; others are there from the start). False when the wake
    // descriptor fired first.
    virtual bool wait_for_peer() { return true; }

    // A descriptor that interrupts waits (the board's stop request).
    void set_wake_fd(int fd) { wake_fd_ = fd; }

protected:
    int wake_fd_ = -1;
};

// Reads from one descriptor and writes to another (they may be the same):
// the base of every backend, and the library's backend for socketpairs.
class FdSerial : public SerialBackend {
public:
    static constexpr std::size_t MAX_PENDING = 1u << 20; // output kept for a slow peer

    // Takes ownership of the descriptors when `owned`. Both become non-blocking
    // unless `blocking_output` (a terminal's stdout stays as it is).
    FdSerial(int in_fd, int out_fd, bool owned, bool blocking_output = false);
    ~FdSerial() override;

    bool can_receive(int timeout_ms) override;
    std::size_t receive(std::uint8_t *buf, std::size_t max) override;
    void write(const std::uint8_t *data, std::size_t n) override;
    void flush() override;
    bool closed() const override { return eof_; }
    std::size_t unsent() const override { return pending_.size(); }
    std::string describe() const override { return "descriptor " + std::to_string(in_fd_); }
    // Output bytes dropped because the peer did not read them in time.
    std::size_t dropped() const { return dropped_; }

protected:
    // Returned 0 or an error: EOF on a socket or pipe means the peer left.
    virtual void on_end_of_input() { eof_ = true; }

    int in_fd_;
    int out_fd_;
    bool owned_;
    bool blocking_output_;
    bool out_socket_ = true; // until a send() says otherwise
    bool eof_ = false;
    std::string pending_;
    std::size_t dropped_ = 0;
};

// This terminal: raw mode while the board runs (restored on destruction),
// escape keys through the console. Works on a pipe or file as well, without
// raw mode and without escape handling.
class StdioSerial : public FdSerial {
public:
    StdioSerial();
    ~StdioSerial() override;
    // On a terminal the keys are read and filtered here, between slices, so
    // that an escape command's action never runs inside a register access.
    bool can_receive(int timeout_ms) override;
    std::size_t receive(std::uint8_t *buf, std::size_t max) override;
    std::string describe() const override { return "stdio"; }
    Console *console() override { return &console_; }
    bool is_terminal() const override { return raw_; }
    // Puts the terminal back as it was (also done by the destructor).
    void restore();

private:
    Console console_;
    bool raw_ = false;
    struct termios saved_ {};
    std::string filtered_; // line bytes of the last read of keys not handed out yet (at most 256)
};

// A pseudo-terminal: the peer opens the slave side (/dev/pts/N). The board
// keeps the slave open itself, so no hang-up is seen while nobody is attached.
// The master is in packet mode: each read brings a status byte, and a status
// with TIOCPKT_FLUSHREAD tells that the peer flushed its input (the kernel
// returns a pending status alone, ahead of pending data).
class PtySerial : public FdSerial {
public:
    // With a `link` path, a symbolic link to the slave side lives there while
    // the backend does.
    explicit PtySerial(const std::string &link = {});
    ~PtySerial() override;
    const std::string &slave_path() const { return slave_path_; }
    std::string describe() const override { return slave_path_; }
    std::string announcement() const override { return "serial: " + slave_path_; }
    // Until a client opens the slave side; from then on the board holds it
    // open again, so the client may leave and come back.
    bool wait_for_peer() override;
    bool can_receive(int timeout_ms) override;
    std::size_t receive(std::uint8_t *buf, std::size_t max) override;
    bool reports_flushes() const override { return true; }
    std::uint64_t input_flushes() const override { return flushes_; }
    void look_for_flushes() override;
    FlushWait wait_for_flush(int timeout_ms) override;

protected:
    void on_end_of_input() override {} // a peer that leaves is not the end

private:
    static constexpr std::size_t READ_MAX = 4096; // data bytes one receive takes at most

    explicit PtySerial(int master);
    // Takes a pending status (and nothing else) from the master; true if there was one.
    bool take_status();
    void note_status(std::uint8_t status);

    std::uint64_t flushes_ = 0;
    std::uint8_t packet_[READ_MAX + 1]; // a status or data byte, then the data
    std::string slave_path_;
    int slave_fd_ = -1;
    std::unique_ptr<PtyLink> link_;
};

// A Unix stream socket listening at PATH; one client at a time, the next one
// is accepted when the previous has gone. Output while no client is attached
// is kept (the last MiB of it) for the next client, so that one connecting
// after the start still sees the prompt.
class UnixSocketSerial : public SerialBackend {
public:
    explicit UnixSocketSerial(std::string path);
    ~UnixSocketSerial() override;
    bool can_receive(int timeout_ms) override;
    std::size_t receive(std::uint8_t *buf, std::size_t max) override;
    void write(const std::uint8_t *data, std::size_t n) override;
    void flush() override;
    std::string describe() const override { return "unix:" + path_; }
    std::string announcement() const override { return "serial: " + describe(); }
    bool wait_for_peer() override;
    bool connected() const { return client_ != nullptr; }

    // What a second client reads before the board closes its connection.
    static constexpr const char *IN_USE = "kestrel-board: this line is in use by another client\r\n";

private:
    void try_accept();
    // Answers and closes clients that connect while one is attached (looked
    // at now and then, not on every call).
    void refuse_others();

    std::string path_;
    int listen_fd_ = -1;
    std::chrono::steady_clock::time_point refused_look_{};
    std::unique_ptr<FdSerial> client_;
    std::string held_; // output while no client is attached
};

// Whether `backend` names a backend make_serial_backend makes.
bool is_serial_backend(const std::string &backend);
// Makes a backend from a --serial argument: "stdio", "pty" or "unix:PATH".
// "stdio" comes with the console's file transfers bound (C-a C-s, C-a C-v);
// a pty gets the symbolic link `pty_link` when one is given.
// Throws std::runtime_error naming the cause.
std::unique_ptr<SerialBackend> make_serial_backend(const std::string &backend, const std::string &pty_link = {});

} // namespace kestrel::board
