// A gdb remote-serial-protocol server on a TCP port of 127.0.0.1: one client
// at a time (e.g. gdb-multiarch's "target remote"), all-stop, one thread.
// It drives a DebugTarget and knows nothing else of what it debugs.
#pragma once

#include "debug_target.hpp"
#include "gdb_packet.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::gdb {

class GdbServer {
public:
    // Listens on 127.0.0.1:`port` (0: a free port, see port()); throws
    // std::runtime_error naming the cause.
    GdbServer(DebugTarget &target, std::uint16_t port);
    ~GdbServer();
    GdbServer(const GdbServer &) = delete;
    GdbServer &operator=(const GdbServer &) = delete;

    std::uint16_t port() const { return port_; }

    // Runs the target under the server until the session ends. With `wait`
    // nothing runs before a client has attached; without, the target runs and
    // a client that attaches stops it. A client that detaches lets it run on.
    // A final stop is reported to the client, which may still look at the
    // target until it detaches. Returns Stop::Quit when the client killed the
    // target or request_quit() was called, else the final stop (reached
    // without a client, or left by the client's detach).
    StopInfo run(bool wait);

    // Async-signal-safe and thread-safe: run() returns Stop::Quit soon.
    void request_quit();

    // gdb's number for the signal a stop is reported with.
    static int signal_of(Stop stop);
    // The target description given to gdb (qXfer:features:read:target.xml).
    static const std::string &target_xml();

private:
    enum class Action { None, Continue, Step, Range, Detach, Kill };

    bool accept_client(bool block);
    void close_client();
    // Serves the attached client until it detaches or the session ends;
    // false when the session ends.
    bool serve_client();
    // Reads what the client sent into events_; false when it has gone.
    bool receive(int timeout_ms);
    void send_raw(const std::string &bytes);
    void reply(const std::string &payload);
    std::string handle(const std::string &packet, Action &action);
    std::string stop_reply(const StopInfo &s);
    std::string read_registers();
    std::string write_registers(const std::string &hex);
    std::string read_memory(const std::string &args);
    std::string write_memory(const std::string &args);
    std::string breakpoint(const std::string &packet);
    std::string query(const std::string &packet);
    // vCont's first action (one thread: the first applies), into `action`
    // and for a range step range_start_/range_end_.
    std::string vcont(std::string_view actions, Action &action);
    // A run or step with the client able to interrupt it (0x03).
    StopInfo run_target(Action action);
    bool quitting() const { return quit_.load(); }

    DebugTarget &target_;
    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    int client_fd_ = -1;
    int wake_[2] = {-1, -1}; // request_quit() wakes the waits
    std::atomic<bool> quit_{false};
    PacketReader reader_;
    std::vector<PacketReader::Event> events_;
    bool no_ack_ = false;
    std::string last_reply_; // resent on '-'
    StopInfo last_stop_{Stop::Interrupted, {}};
    bool final_ = false; // last_stop_ is final: the target cannot run any more
    // An interrupt that came while the target was stopped (e.g. between the
    // short runs of gdb's software single steps): the next run stops at once.
    bool interrupt_pending_ = false;
    std::uint32_t range_start_ = 0, range_end_ = 0; // of the range step asked for
};

} // namespace kestrel::gdb
