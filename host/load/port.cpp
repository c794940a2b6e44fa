// Serial ports through libserialport. Pseudo-terminals (the virtual board's
// pty, socat's) are the one exception: libserialport 0.1.1 cannot open them
// (its lookup by name finds no such port, and opening needs modem-line ioctls
// a pty does not have), so they are opened as plain descriptors in raw mode;
// line settings mean nothing on a pty. "unix:PATH" connects to the virtual
// board's socket. A device is locked as terminal programs lock it (an
// exclusive flock, as picocom takes), so two programs never share a line.
#include "port.hpp"

#include <libserialport.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestrel::load {

namespace {

constexpr int BAUD = 115200;

std::string sp_error(const std::string &what)
{
    char *msg = sp_last_error_message();
    std::string text = what + ": " + (msg ? msg : "unknown error");
    sp_free_error_message(msg);
    return text;
}

class SerialPort : public Port {
public:
    SerialPort(const std::string &name, sp_port *port) : Port(name), port_(port) {}
    ~SerialPort() override
    {
        // Interrupted, what is still queued for the line is not waited for:
        // closing a tty waits for its output to drain (up to 30 s).
        if (cancelled())
            sp_flush(port_, SP_BUF_OUTPUT);
        sp_close(port_);
        sp_free_port(port_);
    }

    bool paced() const override { return true; }

    bool write(const std::uint8_t *data, std::size_t n) override
    {
        // In steps, so that a cancel ends a wait for room.
        ymodem::Millis waited{0};
        while (n > 0) {
            const sp_return r = cancelled() ? sp_nonblocking_write(port_, data, n)
                                            : sp_blocking_write(port_, data, n, WRITE_STEP.count());
            if (r < 0)
                return false;
            data += r;
            n -= static_cast<std::size_t>(r);
            if (r > 0) {
                waited = ymodem::Millis(0);
            } else if (cancelled() || (waited += WRITE_STEP) >= WRITE_TIMEOUT) {
                return false;
            }
        }
        return true;
    }

    long read(std::uint8_t *buf, std::size_t max, ymodem::Millis timeout) override
    {
        // A timeout of 0 means "for ever" to libserialport.
        const sp_return r = timeout.count() <= 0
                                ? sp_nonblocking_read(port_, buf, max)
                                : sp_blocking_read_next(port_, buf, max, static_cast<unsigned>(timeout.count()));
        return r < 0 ? -1 : static_cast<long>(r);
    }

private:
    sp_port *port_;
};

// A pty or a socket: a plain descriptor.
class FdPort : public Port {
public:
    FdPort(const std::string &name, int fd) : Port(name), stream_(fd) {}
    bool write(const std::uint8_t *data, std::size_t n) override { return stream_.write(data, n); }
    long read(std::uint8_t *buf, std::size_t max, ymodem::Millis timeout) override
    {
        return stream_.read(buf, max, timeout);
    }
    void set_cancel(const std::atomic<bool> *cancel) override
    {
        ByteStream::set_cancel(cancel);
        stream_.set_cancel(cancel);
    }

private:
    ymodem::FdStream stream_;
};

// Unix98 pty slaves have the majors 136 to 143.
bool is_pty(const std::string &name)
{
    struct stat st {};
    return stat(name.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

[[noreturn]] void in_use(const std::string &name)
{
    throw PortError(name + " is in use by another program");
}

// The lock picocom, minicom and screen honour; refused at once when held.
void lock(int fd, const std::string &name)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return;
    const int e = errno;
    if (e == EWOULDBLOCK)
        in_use(name);
    throw PortError(name + ": cannot lock the port: " + std::strerror(e));
}

std::unique_ptr<Port> open_pty(const std::string &name)
{
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw PortError(name + ": " + std::strerror(errno));
    try {
        lock(fd, name);
    } catch (...) {
        close(fd);
        throw;
    }
    struct termios t {};
    if (tcgetattr(fd, &t) != 0) {
        const int e = errno;
        close(fd);
        throw PortError(name + ": " + std::strerror(e));
    }
    cfmakeraw(&t); // bytes pass as they are, no echo
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        const int e = errno;
        close(fd);
        throw PortError(name + ": " + std::strerror(e));
    }
    return std::make_unique<FdPort>(name, fd);
}

std::unique_ptr<Port> open_socket(const std::string &name, const std::string &path)
{
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        throw PortError(name + ": " + (path.empty() ? "no socket path after unix:" : "the socket path is too long"));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw PortError(name + ": " + std::strerror(errno));
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        const int e = errno;
        close(fd);
        throw PortError(name + ": " + std::strerror(e));
    }
    return std::make_unique<FdPort>(name, fd);
}

} // namespace

std::string port_path(const std::string &name)
{
    // "ttyUSB0", as `ports` and other tools print it, is the device in /dev.
    if (!name.empty() && name.find('/') == std::string::npos && name.rfind("unix:", 0) != 0)
        return "/dev/" + name;
    return name;
}

std::string port_identity(const std::string &name)
{
    const std::string path = port_path(name);
    if (path.rfind("unix:", 0) == 0)
        return path;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
        return "dev:" + std::to_string(st.st_rdev); // a by-id link and its device alike
    char *real = realpath(path.c_str(), nullptr);
    const std::string id = real ? real : path;
    std::free(real);
    return id;
}

std::unique_ptr<Port> Port::open(const std::string &given)
{
    const std::string name = port_path(given);
    if (name.rfind("unix:", 0) == 0)
        return open_socket(given, name.substr(5));
    if (is_pty(name))
        return open_pty(name);
    struct stat st {};
    if (stat(name.c_str(), &st) != 0)
        throw PortError(name + ": " + std::strerror(errno));
    // libserialport's lookup fails for anything but a serial device, with an
    // errno that does not say so.
    sp_port *port = nullptr;
    if (!S_ISCHR(st.st_mode) || sp_get_port_by_name(name.c_str(), &port) != SP_OK)
        throw PortError(name + ": not a serial port");
    if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK) {
        if (errno == EBUSY) { // held with TIOCEXCL
            sp_free_port(port);
            in_use(name);
        }
        const std::string text = sp_error(name);
        sp_free_port(port);
        throw PortError(text);
    }
    auto p = std::make_unique<SerialPort>(name, port);
    // Locked before anything is set or sent; TIOCEXCL keeps out later opens
    // by programs that do not look at the lock.
    int fd = -1;
    if (sp_get_port_handle(port, &fd) == SP_OK && fd >= 0) {
        lock(fd, name);
        (void)ioctl(fd, TIOCEXCL);
    }
    if (sp_set_baudrate(port, BAUD) != SP_OK || sp_set_bits(port, 8) != SP_OK ||
        sp_set_parity(port, SP_PARITY_NONE) != SP_OK || sp_set_stopbits(port, 2) != SP_OK ||
        sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE) != SP_OK)
        throw PortError(sp_error(name + ": cannot set 115200 8N2"));
    // Whatever waited in the buffers belongs to an earlier session.
    sp_flush(port, SP_BUF_BOTH);
    return p;
}

std::vector<PortInfo> list_ports()
{
    sp_port **ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK)
        throw std::runtime_error(sp_error("cannot list the serial ports"));
    std::vector<PortInfo> out;
    for (sp_port **p = ports; *p != nullptr; ++p) {
        PortInfo info;
        info.name = sp_get_port_name(*p);
        const char *description = sp_get_port_description(*p);
        info.description = description ? description : "";
        int vid = 0, pid = 0;
        if (sp_get_port_transport(*p) == SP_TRANSPORT_USB && sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
            char id[16];
            std::snprintf(id, sizeof id, "%04x:%04x", vid & 0xFFFF, pid & 0xFFFF);
            info.usb_id = id;
        }
        out.push_back(info);
    }
    sp_free_port_list(ports);
    return out;
}

} // namespace kestrel::load
