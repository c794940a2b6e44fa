// A relay between a peer process and the board's line that may change the
// bytes going either way, as a damaged serial line would: for showing faults
// with the real lrzsz.
#pragma once

#include "serial.hpp"
#include "ymodem_peer.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kestrel::test {

class LineRelay : public board::SerialBackend {
public:
    // Edits one chunk in place as it passes.
    using Edit = std::function<void(std::string &chunk)>;

    LineRelay(std::unique_ptr<board::SerialBackend> inner, Edit to_board, Edit to_peer)
        : inner_(std::move(inner)), to_board_(std::move(to_board)), to_peer_(std::move(to_peer))
    {
    }

    bool can_receive(int timeout_ms) override
    {
        inner_->set_wake_fd(wake_fd_);
        return !held_.empty() || inner_->can_receive(timeout_ms);
    }
    std::size_t receive(std::uint8_t *buf, std::size_t max) override
    {
        if (held_.empty()) {
            std::uint8_t tmp[4096];
            const std::size_t n = inner_->receive(tmp, sizeof tmp);
            std::string chunk(reinterpret_cast<const char *>(tmp), n);
            if (to_board_ && n > 0) to_board_(chunk);
            held_ += chunk;
        }
        const std::size_t n = std::min(max, held_.size());
        std::copy(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n), buf);
        held_.erase(0, n);
        return n;
    }
    void write(const std::uint8_t *data, std::size_t n) override
    {
        std::string chunk(reinterpret_cast<const char *>(data), n);
        if (to_peer_) to_peer_(chunk);
        inner_->write(reinterpret_cast<const std::uint8_t *>(chunk.data()), chunk.size());
    }
    void flush() override { inner_->flush(); }
    bool closed() const override { return held_.empty() && inner_->closed(); }
    std::string describe() const override { return "relay to " + inner_->describe(); }

private:
    std::unique_ptr<board::SerialBackend> inner_;
    Edit to_board_, to_peer_;
    std::string held_;
};

// Follows a sender's byte stream packet by packet: calls `at_start` with the
// packet's index (0 the header) and its start byte, which it may change, and
// may insert bytes in front of it. Control bytes (EOT, CAN, ...) count as
// one-byte packets without an index.
class PacketCursor {
public:
    using AtStart = std::function<void(int index, std::string &before, char &start)>;
    explicit PacketCursor(AtStart at_start) : at_start_(std::move(at_start)) {}

    void operator()(std::string &chunk)
    {
        std::string out;
        for (char c : chunk) {
            if (left_ == 0) {
                const auto b = static_cast<std::uint8_t>(c);
                left_ = b == ymodem::STX ? 1029 : b == ymodem::SOH ? 133 : 1;
                if (left_ > 1) {
                    std::string before;
                    at_start_(++index_, before, c);
                    out += before;
                }
            }
            out += c;
            --left_;
        }
        chunk = out;
    }

private:
    AtStart at_start_;
    std::size_t left_ = 0;
    int index_ = -1;
};

} // namespace kestrel::test
