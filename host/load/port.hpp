// Serial ports for the loader: opened and listed through libserialport, set
// to the bootloader's line (115200 baud, 8N2, no flow control).
#pragma once

#include "ymodem.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrel::load {

struct PortInfo {
    std::string name;
    std::string description;
    std::string usb_id; // "vvvv:pppp", empty when not a USB port
};

// Every serial port the system knows; throws std::runtime_error on failure.
std::vector<PortInfo> list_ports();

// The device path of a port name: "ttyS0" is /dev/ttyS0; paths and
// "unix:PATH" stay as they are.
std::string port_path(const std::string &name);
// What tells two names of one port apart from two ports (the device number
// of a character device, so a by-id link and its device are one).
std::string port_identity(const std::string &name);

class PortError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Port : public ymodem::ByteStream {
public:
    // Opens, locks and configures `name` (a device, a bare device name, or
    // unix:PATH); throws PortError with the cause ("PORT is in use by another
    // program" when another program holds the port).
    static std::unique_ptr<Port> open(const std::string &name);
    const std::string &name() const { return name_; }
    // A serial line with a baud rate (a pty or a socket moves bytes at any pace).
    virtual bool paced() const { return false; }

protected:
    explicit Port(std::string name) : name_(std::move(name)) {}

private:
    std::string name_;
};

} // namespace kestrel::load
