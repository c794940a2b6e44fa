// The buffered channel over a byte stream, the CRC and the packet builders.
#include "ymodem.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace kestrel::ymodem {

std::uint16_t crc16(const std::uint8_t *data, std::size_t n)
{
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<std::uint16_t>((crc & 0x8000u) ? (crc << 1) ^ 0x1021u : crc << 1);
    }
    return crc;
}

bool Channel::fill(Millis timeout)
{
    if (closed_)
        return false;
    // Waits in short steps so that a cancel request is seen soon.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint8_t buf[4096];
    for (;;) {
        if (cancelled())
            return false;
        const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        const Millis step = std::clamp(left, Millis(0), Millis(100));
        const long n = stream_.read(buf, sizeof buf, step);
        if (n < 0) {
            closed_ = true;
            return false;
        }
        if (n > 0) {
            buffer_.insert(buffer_.end(), buf, buf + n);
            return true;
        }
        if (left <= Millis(0))
            return false;
    }
}

int Channel::get(Millis timeout)
{
    if (cancelled())
        return CLOSED;
    if (buffer_.empty() && !fill(timeout))
        return closed_ || cancelled() ? CLOSED : TIMEOUT;
    const std::uint8_t b = buffer_.front();
    buffer_.pop_front();
    return b;
}

bool Channel::put(const std::uint8_t *data, std::size_t n)
{
    if (closed_ || cancelled())
        return false;
    if (!stream_.write(data, n)) {
        closed_ = true;
        return false;
    }
    return true;
}

std::size_t Channel::purge(Millis quiet)
{
    std::size_t gone = buffer_.size();
    buffer_.clear();
    while (fill(quiet)) {
        gone += buffer_.size();
        buffer_.clear();
        if (quiet == Millis(0))
            break;
    }
    return gone;
}

std::string read_peer_text(Channel &ch, int first, Millis quiet)
{
    std::string text(1, static_cast<char>(first));
    const auto end = std::chrono::steady_clock::now() + Millis(3000);
    while (text.size() < 4096 && std::chrono::steady_clock::now() < end) {
        const int b = ch.get(quiet);
        if (b < 0)
            break;
        if (b < 0x20 && b != '\r' && b != '\n' && b != '\t') {
            ch.unget(static_cast<std::uint8_t>(b)); // a protocol byte: no text goes on through it
            break;
        }
        text += static_cast<char>(b);
    }
    // A receiver or sender says nothing but control bytes and "C": a few
    // letters in a row are a text (the other side's menu or its reason).
    std::size_t letters = 0;
    for (const char c : text)
        letters += std::isalpha(static_cast<unsigned char>(c)) ? 1 : 0;
    return letters >= 4 ? text : std::string();
}

Bytes make_packet(std::uint8_t start, unsigned block, const std::uint8_t *data, std::size_t n, std::uint8_t fill)
{
    const std::size_t size = start == STX ? LARGE_PACKET : SMALL_PACKET;
    Bytes p(size + 5, fill);
    p[0] = start;
    p[1] = static_cast<std::uint8_t>(block & 0xFFu);
    p[2] = static_cast<std::uint8_t>(0xFFu - (block & 0xFFu));
    std::copy(data, data + std::min(n, size), p.begin() + 3);
    const std::uint16_t crc = crc16(p.data() + 3, size);
    p[size + 3] = static_cast<std::uint8_t>(crc >> 8);
    p[size + 4] = static_cast<std::uint8_t>(crc & 0xFFu);
    return p;
}

Bytes make_header(const std::string &name, std::size_t size)
{
    // name NUL decimal-size NUL, zero-filled; an empty name ends the batch.
    Bytes field;
    if (!name.empty()) {
        const std::string text = std::to_string(size);
        // The name gives way so that the size text always fits the packet.
        field.assign(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(
                                                      std::min(name.size(), SMALL_PACKET - 2 - text.size())));
        field.push_back(0);
        field.insert(field.end(), text.begin(), text.end());
    }
    return make_packet(SOH, 0, field.data(), field.size(), 0);
}

} // namespace kestrel::ymodem
