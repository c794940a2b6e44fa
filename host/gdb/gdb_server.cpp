// The gdb server: the TCP side, the session (attach, run, stop, detach) and
// the packets it answers. Unknown packets get the empty reply the protocol
// asks for; malformed ones an error reply.
#include "gdb_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kestrel::gdb {

namespace {

// gdb's own signal numbers (the protocol's, whatever the host's).
constexpr int GDB_SIGINT = 2, GDB_SIGTRAP = 5, GDB_SIGABRT = 6, GDB_SIGBUS = 10, GDB_SIGSEGV = 11;
constexpr int GDB_SIGXCPU = 24, GDB_SIGPWR = 32;

const char E_INVALID[] = "E01"; // a malformed or oversized packet

// Reads errno, so it has to be called right after the failed call, before another one can change
// it.
std::runtime_error os_error(const std::string &what)
{
    return std::runtime_error("gdb server: " + what + ": " + std::strerror(errno));
}

std::string make_target_xml()
{
    std::string x = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
                    "<architecture>arm</architecture>\n<feature name=\"org.gnu.gdb.arm.core\">\n";
    // Size and number come from Reg and register_size(), the same source the g, G, p and P packets
    // use. If they differed, gdb would cut the register data at the wrong places.
    auto reg = [&](const std::string &name, unsigned n, const char *type) {
        x += "<reg name=\"" + name + "\" bitsize=\"" + std::to_string(8 * register_size(n)) + "\" regnum=\"" +
             std::to_string(n) + "\"" + (type ? std::string(" type=\"") + type + "\"" : std::string()) + "/>\n";
    };
    for (unsigned n = REG_R0; n < REG_SP; ++n)
        reg("r" + std::to_string(n), n, "uint32");
    reg("sp", REG_SP, "data_ptr");
    reg("lr", REG_LR, "int");
    reg("pc", REG_PC, "code_ptr");
    reg("cpsr", REG_CPSR, "int");
    x += "</feature>\n<feature name=\"org.gnu.gdb.arm.vfp\">\n";
    for (unsigned n = REG_D0; n < REG_FPSCR; ++n)
        reg("d" + std::to_string(n - REG_D0), n, "ieee_double");
    reg("fpscr", REG_FPSCR, "int");
    x += "</feature>\n</target>\n";
    return x;
}

} // namespace

// ------------------------------------------------------------- life cycle

GdbServer::GdbServer(DebugTarget &target, std::uint16_t port) : target_(target)
{
    // Non-blocking, so that the write in request_quit() cannot hang in a signal handler when the
    // pipe is full.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw os_error("pipe");
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        throw os_error("socket");
    // Lets a restarted program bind the port while connections of the previous run are still in
    // TIME_WAIT.
    const int one = 1;
    if (setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        throw os_error("SO_REUSEADDR");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // localhost only: the protocol has no authentication
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        throw os_error("bind 127.0.0.1:" + std::to_string(port));
    if (listen(listen_fd_, 1) != 0)
        throw os_error("listen");
    // For port 0 the system has picked the port, and only the socket knows it now.
    socklen_t len = sizeof a;
    if (getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        throw os_error("getsockname");
    port_ = ntohs(a.sin_port);
}

GdbServer::~GdbServer()
{
    close_client();
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
        if (fd >= 0)
            close(fd);
}

void GdbServer::request_quit()
{
    // The flag is set before the byte is written, so a wait woken by the pipe finds quitting()
    // true. The byte is never read out: the pipe stays readable and later waits return at once as
    // well.
    quit_.store(true);
    const char c = 1;
    // The result does not matter: if the pipe is full, it is readable already.
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
}

int GdbServer::signal_of(Stop stop)
{
    switch (stop) {
    case Stop::Breakpoint:
    case Stop::Stepped: return GDB_SIGTRAP;
    case Stop::Interrupted: return GDB_SIGINT;
    case Stop::BadAccess: return GDB_SIGSEGV;
    case Stop::RuleBroken: return GDB_SIGBUS;
    case Stop::PowerCut: return GDB_SIGPWR;
    case Stop::OutOfBudget: return GDB_SIGXCPU;
    case Stop::Quit:
    case Stop::Fault: break;
    }
    // Reached by Quit and Fault. They are listed in the switch without a default, so that the
    // compiler can warn when a new Stop has no signal.
    return GDB_SIGABRT;
}

const std::string &GdbServer::target_xml()
{
    // Built at the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::string xml = make_target_xml();
    return xml;
}

// ------------------------------------------------------------- connection

bool GdbServer::accept_client(bool block)
{
    // The wake pipe is watched along with the socket, otherwise request_quit() could not end a
    // wait without a timeout.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        if (quitting())
            return false;
        const int n = poll(fds, 2, block ? -1 : 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw os_error("poll");
        // Quitting is tested again because it may be what ended the poll. Without `block`, false
        // also means that no client was waiting.
        if (quitting() || (fds[0].revents & POLLIN) == 0)
            return false;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // The connection may be gone between poll and accept; that is no error of the server,
            // so it waits or looks again.
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
                continue;
            throw os_error("accept");
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); // replies are small and awaited
        client_fd_ = fd;
        // What belongs to one session starts afresh: half a packet of the previous client must not
        // join the new one's first bytes, and acknowledgements are on until this client turns them
        // off.
        reader_ = PacketReader{};
        events_.clear();
        no_ack_ = false;
        interrupt_pending_ = false;
        last_reply_.clear();
        // A final stop is kept, so that '?' goes on telling why the target ended.
        if (!final_)
            last_stop_ = {Stop::Stepped, {}}; // attached: stopped, shown as SIGTRAP
        return true;
    }
}

void GdbServer::close_client()
{
    if (client_fd_ >= 0)
        close(client_fd_);
    client_fd_ = -1;
}

// True does not mean that an event came: a timeout, a signal, the wake pipe or half a packet give
// true as well. Callers must look at events_ and quitting() themselves.
bool GdbServer::receive(int timeout_ms)
{
    pollfd fds[2] = {{client_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = poll(fds, 2, timeout_ms);
    if (n < 0)
        return errno == EINTR;
    // A hang-up or an error also goes on to recv(), which delivers bytes still waiting and then
    // tells that the client has gone.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
        return true;
    char buf[4096];
    const ssize_t got = recv(client_fd_, buf, sizeof buf, 0);
    if (got < 0)
        return errno == EINTR || errno == EAGAIN;
    if (got == 0)
        return false;
    reader_.feed(buf, static_cast<std::size_t>(got), events_);
    return true;
}

void GdbServer::send_raw(const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size() && client_fd_ >= 0) {
        // MSG_NOSIGNAL turns a closed connection into an error return; SIGPIPE would end the whole
        // program by default. The call may take just part of the bytes, hence the loop.
        const ssize_t n = send(client_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the client has gone: the next receive sees it
        done += static_cast<std::size_t>(n);
    }
}

void GdbServer::reply(const std::string &payload)
{
    // Kept for a '-' from the client. Acknowledgements and console output go through send_raw()
    // and leave it alone, so a resend repeats the last real reply.
    last_reply_ = frame(payload);
    send_raw(last_reply_);
}

// ------------------------------------------------------------- session

StopInfo GdbServer::run(bool wait)
{
    // A blocking accept returns false only on quitting; other failures throw.
    if (wait && !accept_client(true))
        return {Stop::Quit, {}};
    for (;;) {
        if (client_fd_ >= 0) {
            if (!serve_client())
                return final_ ? last_stop_ : StopInfo{Stop::Quit, {}};
            if (final_)
                return last_stop_; // detached after the target's end
            continue;
        }
        // No client: the target runs; a connecting client stops it.
        bool connecting = false;
        // The callback only looks whether a connection is waiting, with a timeout of 0, and does
        // not accept it. The target has to be stopped before accept_client() below sets up the
        // session.
        const StopInfo s = target_.resume([&] {
            if (quitting())
                return true;
            pollfd p{listen_fd_, POLLIN, 0};
            connecting = poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
            return connecting;
        });
        if (quitting() || s.stop == Stop::Quit)
            return {Stop::Quit, {}};
        if (is_final(s.stop))
            return s;
        // If the client has gone again, client_fd_ stays -1 and the next round resumes the target.
        // A breakpoint left by a detached client does the same: the run executes its first
        // instruction even at a breakpoint, so it gets on.
        if (connecting)
            accept_client(false);
    }
}

bool GdbServer::serve_client()
{
    for (;;) {
        if (quitting()) {
            close_client();
            return false;
        }
        // Waits only when no event is left over. receive() may return without one, and then the
        // outer loop tests quitting() again.
        if (events_.empty() && !receive(-1)) {
            close_client(); // the client went without detaching: as a detach
            return true;
        }
        while (!events_.empty()) {
            // Moved out and erased before it is handled, because run_target() clears events_ while
            // the packet is still in use.
            const PacketReader::Event e = std::move(events_.front());
            events_.erase(events_.begin());
            switch (e.kind) {
            case PacketReader::Event::Ack: break;
            case PacketReader::Event::Interrupt: interrupt_pending_ = true; break;
            case PacketReader::Event::Nak:
                if (!no_ack_)
                    send_raw(last_reply_);
                break;
            case PacketReader::Event::BadChecksum:
                if (!no_ack_)
                    send_raw("-");
                break;
            case PacketReader::Event::Oversized:
                // Acknowledged although it is refused: a '-' would make the client send the same
                // long packet again.
                if (!no_ack_)
                    send_raw("+");
                reply(E_INVALID);
                break;
            case PacketReader::Event::Packet: {
                // Sent before the packet is handled, as a run may take long and the client waits
                // for the acknowledgement first.
                if (!no_ack_)
                    send_raw("+");
                Action action = Action::None;
                std::string r;
                try {
                    r = handle(e.payload, action);
                } catch (const std::exception &) {
                    action = Action::None; // the target refused (e.g. an emulator error): not the session's end
                    r = E_INVALID;
                }
                switch (action) {
                case Action::None: reply(r); break;
                case Action::Continue:
                case Action::Step:
                case Action::Range: {
                    // The order decides: after a final stop the target is not touched and the same
                    // stop is reported again. Next an interrupt left from the time it was stopped
                    // ends the run before it starts, and only then does the target run.
                    const StopInfo s = final_ ? last_stop_ : interrupt_pending_ ? StopInfo{Stop::Interrupted, {}} : run_target(action);
                    // Cleared in every case, so one interrupt stops one run at most.
                    interrupt_pending_ = false;
                    if (client_fd_ < 0)
                        return true; // gone while running
                    if (s.stop == Stop::Quit) {
                        // To gdb this means the process exited with status 0; no stop reply
                        // follows.
                        reply("W00"); // the target ended
                        close_client();
                        return false;
                    }
                    last_stop_ = s;
                    // Once true it stays so, since later requests to run yield last_stop_ again.
                    final_ = is_final(s.stop);
                    reply(stop_reply(s));
                    break;
                }
                case Action::Detach:
                    reply("OK");
                    close_client();
                    return true;
                case Action::Kill:
                    if (!r.empty())
                        reply(r);
                    close_client();
                    return false;
                }
                break;
            }
            }
            if (client_fd_ < 0)
                return true;
        }
    }
}

StopInfo GdbServer::run_target(Action action)
{
    // One instruction is over too soon to need polling. An interrupt that arrives meanwhile is
    // read later by serve_client() and kept for the next run.
    if (action == Action::Step)
        return target_.step();
    bool gone = false;
    const auto interrupt = [&] {
        if (quitting())
            return true;
        // The timeout is 0 because the target calls this in the middle of running; waiting here
        // would stall it.
        if (!receive(0)) {
            gone = true;
            return true;
        }
        bool interrupt = false;
        for (const auto &e : events_)
            interrupt = interrupt || e.kind == PacketReader::Event::Interrupt;
        events_.clear(); // nothing but the interrupt is meaningful while running
        return interrupt;
    };
    StopInfo s = action == Action::Range ? target_.step_range(range_start_, range_end_, interrupt)
                                         : target_.resume(interrupt);
    // Closed only after the target has returned, not inside the callback. serve_client()
    // recognises the lost client by client_fd_ being -1 and sends no stop reply.
    if (gone)
        close_client();
    return s;
}

std::string GdbServer::stop_reply(const StopInfo &s)
{
    char sig[4];
    std::snprintf(sig, sizeof sig, "%02x", signal_of(s.stop));
    if (is_final(s.stop) && !s.message.empty()) {
        // Shown on gdb's console before the stop.
        send_raw(frame("O" + to_hex("kestrel-board: " + s.message + "\n")));
    }
    return std::string("S") + sig;
}

} // namespace kestrel::gdb
