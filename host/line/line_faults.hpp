// A faulty line on purpose: a layer over any serial backend that drops,
// changes and inserts bytes and stalls the line, at given rates, in one
// direction or both, reproducibly from a seed (--line-faults FAULTS).
#pragma once

#include "serial.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace kestrel::board {

struct LineFaults {
    // Chances per byte, 0 to 1.
    double drop = 0;   // the byte is lost
    double change = 0; // the byte arrives as another value
    double insert = 0; // a random byte arrives in front of it
    double stall = 0;  // the line passes nothing for stall_ms before it
    unsigned stall_ms = 0;
    bool to_board = true;   // bytes the host sends
    bool from_board = true; // bytes the firmware sends
    std::uint64_t seed = 1;
};

// The FAULTS text of --line-faults: comma-separated KEY=VALUE items, e.g.
// "drop=0.01,change=0.5%,stall=0.001:200,dir=to-board,seed=7".
// Throws std::invalid_argument naming the item that is wrong and why.
LineFaults parse_line_faults(const std::string &faults);
// What --help and the errors say about FAULTS.
extern const char *const LINE_FAULTS_SYNTAX;

class FaultyLine : public SerialBackend {
public:
    FaultyLine(std::unique_ptr<SerialBackend> inner, const LineFaults &faults);

    bool can_receive(int timeout_ms) override;
    std::size_t receive(std::uint8_t *buf, std::size_t max) override;
    void write(const std::uint8_t *data, std::size_t n) override;
    void flush() override;
    bool closed() const override { return to_board_.queue.empty() && inner_->closed(); }
    std::string describe() const override { return inner_->describe(); }
    std::string announcement() const override { return inner_->announcement(); }
    Console *console() override { return inner_->console(); }
    bool is_terminal() const override { return inner_->is_terminal(); }
    bool wait_for_peer() override;
    // A bad wire does not change what the peer does with its input: its
    // flushes are the inner backend's.
    bool reports_flushes() const override { return inner_->reports_flushes(); }
    std::uint64_t input_flushes() const override { return inner_->input_flushes(); }
    void look_for_flushes() override { inner_->look_for_flushes(); }
    FlushWait wait_for_flush(int timeout_ms) override { return inner_->wait_for_flush(timeout_ms); }
    std::size_t unsent() const override { return from_board_.queue.size() + inner_->unsent(); }

    struct Counts {
        std::uint64_t bytes = 0; // bytes that came to the fault layer
        std::uint64_t dropped = 0, changed = 0, inserted = 0, stalls = 0;
    };
    // Output held back by a stall, to leave when it ends.
    bool holding() const { return !from_board_.queue.empty(); }
    const Counts &to_board_counts() const { return to_board_.counts; }
    const Counts &from_board_counts() const { return from_board_.counts; }

private:
    using Clock = std::chrono::steady_clock;
    struct Item {
        std::uint8_t byte;
        bool stall_before;
    };
    // One direction: its own stream of decisions (byte i's faults depend on
    // the seed, the direction and i alone), and what waits to pass.
    struct Direction {
        bool on = false;
        std::uint64_t salt = 0;
        std::uint64_t index = 0;
        std::deque<Item> queue;
        bool stall_pending = false; // a stall drawn for a dropped byte
        Clock::time_point stalled_until{};
        Counts counts;
    };
    void pass(Direction &d, std::uint8_t byte);
    // Whether d's head may go now (starting a stall that is due).
    bool ready(Direction &d);
    void pump_out();

    std::unique_ptr<SerialBackend> inner_;
    LineFaults faults_;
    Direction to_board_, from_board_;
};

} // namespace kestrel::board
