// The line: the host side of SCI1. The SCI model pulls the host's bytes
// from it when its receiver can hold one, so bytes the firmware has not
// taken stay in the backend (the pty's or socket's buffer). It keeps the
// firmware's output, passes it to the serial backend and tells the run loop
// when an awaited text has appeared.
#pragma once

#include "sci.hpp"
#include "serial.hpp"

#include <cstdint>
#include <deque>
#include <functional>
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

    // Sees every byte the firmware sends as it leaves the TX pin; true ends
    // the current run in front of the next block (StopReason::Observed).
    using Observer = std::function<bool(std::uint8_t byte)>;

    void feed(std::string_view bytes);
    void feed(const std::vector<std::uint8_t> &bytes);
    // The newest output, up to the bound the board was made with.
    const std::string &output() const { return output_; }
    void clear_output() { output_.clear(); }
    void set_kept_output(std::size_t bytes) { kept_ = bytes; }
    // Every byte sent since the board was made (kept or not).
    std::uint64_t output_count() const { return sent_; }
    void add_observer(Observer observer) { observers_.push_back(std::move(observer)); }
    // Routes the line's host side to `backend` (nullptr: the library only).
    void attach(std::unique_ptr<SerialBackend> backend);
    SerialBackend *backend() { return backend_.get(); }
    // Between slices: sends pending output and looks whether the host has
    // sent something, waiting up to `wait_ms` for it; true when it has.
    bool service(int wait_ms);
    // Sees every byte the firmware sends as it reaches the host (empty: none).
    void set_observer(std::function<void(std::uint8_t)> observer) { observer_ = std::move(observer); }
    // Hands the output collected since the last service to the backend.
    void flush();

    // Sci::Line
    void transmitted(std::uint8_t byte) override;
    bool pull(std::uint8_t &byte, std::uint64_t &arrived) override;
    bool input_waiting() const override { return !fed_.empty() || host_ready_; }
    // Bytes the receiver has not taken: all that feed() gave, and one for a
    // backend that had some at the last look (the rest are the backend's).
    std::size_t input_pending() const { return fed_.size() + (host_ready_ ? 1u : 0u); }
    void flags_polled(bool idle) override;

private:
    Machine &machine_;
    Pacer &pacer_;
    Sci *sci_ = nullptr;
    struct Fed {
        std::uint8_t byte;
        std::uint64_t arrived;
    };
    std::deque<Fed> fed_; // what feed() gave, for the library's callers
    std::unique_ptr<SerialBackend> backend_;
    // The backend had bytes to read at the last look (and no read since came back empty).
    bool host_ready_ = false;
    std::uint64_t ready_since_ = 0; // the emulated time of that look
    std::string output_;
    std::function<void(std::uint8_t)> observer_;
    std::size_t kept_ = 0;
    std::uint64_t sent_ = 0;
    // Output for the backend, handed over between slices in one write.
    std::string tx_;
    std::vector<Observer> observers_;
};

} // namespace kestrel::board
