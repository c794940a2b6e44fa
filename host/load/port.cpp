// Serial ports through libserialport. Pseudo-terminals (the virtual board's
// pty, socat's) are the one exception: libserialport 0.1.1 cannot open them
// (its lookup by name finds no such port, and opening needs modem-line ioctls
// a pty does not have), so they are opened as plain descriptors in raw mode;
// line settings mean nothing on a pty.
#include "port.hpp"

#include <libserialport.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestrel::load {

namespace {

constexpr int BAUD = 115200;
constexpr unsigned WRITE_TIMEOUT_MS = 10000;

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
        sp_close(port_);
        sp_free_port(port_);
    }

    bool write(const std::uint8_t *data, std::size_t n) override
    {
        const sp_return r = sp_blocking_write(port_, data, n, WRITE_TIMEOUT_MS);
        return r >= 0 && static_cast<std::size_t>(r) == n;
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

class PtyPort : public Port {
public:
    PtyPort(const std::string &name, int fd) : Port(name), stream_(fd) {}
    bool write(const std::uint8_t *data, std::size_t n) override { return stream_.write(data, n); }
    long read(std::uint8_t *buf, std::size_t max, ymodem::Millis timeout) override
    {
        return stream_.read(buf, max, timeout);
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

std::unique_ptr<Port> open_pty(const std::string &name)
{
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw PortError(name + ": " + std::strerror(errno));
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
    return std::make_unique<PtyPort>(name, fd);
}

} // namespace

std::unique_ptr<Port> Port::open(const std::string &name)
{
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
        const std::string text = sp_error(name);
        sp_free_port(port);
        throw PortError(text);
    }
    auto p = std::make_unique<SerialPort>(name, port);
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
