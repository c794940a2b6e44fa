// The line: the host side of SCI1. It hands the host's bytes to the SCI
// model, keeps the firmware's output, passes it to the serial backend and
// tells the run loop when an awaited text has appeared.
#pragma once

#include "sci.hpp"
#include "serial.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::board {

class Machine;
class Pacer;

class Line : public Sci::Line {
public:
    Line(Machine &machine, Pacer &pacer);
    ~Line() override;
    void set_sci(Sci &sci) { sci_ = &sci; }

    void feed(std::string_view bytes);
    void feed(const std::vector<std::uint8_t> &bytes);
    const std::string &output() const { return output_; }
    void clear_output() { output_.clear(); }
    // Routes the line's host side to `backend` (nullptr: the library only).
    void attach(std::unique_ptr<SerialBackend> backend);
    SerialBackend *backend() { return backend_.get(); }
    // Sends pending output and takes what the host sent, waiting up to
    // `wait_ms` for it; true when something came.
    bool service(int wait_ms);

    // Sci::Line
    void transmitted(std::uint8_t byte) override;
    void flags_polled(bool idle) override;

private:
    Machine &machine_;
    Pacer &pacer_;
    Sci *sci_ = nullptr;
    std::unique_ptr<SerialBackend> backend_;
    std::string output_;
};

} // namespace kestrel::board
