// YMODEM receiver: one batch, keeping its first file (CRC-16 packets of 128
// or 1024 bytes).
#include "ymodem.hpp"

#include <algorithm>
#include <cstdint>

namespace kestrel::ymodem {

namespace {

enum class Got { Packet, Eot, Cancel, Bad, Junk, Timeout, Closed };

struct Packet {
    unsigned block = 0;
    Bytes field;
};

// Reads one packet or control byte. A damaged packet is Bad; so is a start
// byte that never arrives whole.
Got read_packet(Channel &ch, Millis first, Millis between, Packet &p)
{
    int b = ch.get(first);
    if (b == Channel::TIMEOUT)
        return Got::Timeout;
    if (b == Channel::CLOSED)
        return Got::Closed;
    if (b == EOT)
        return Got::Eot;
    if (b == CAN) {
        const int next = ch.get(between);
        return next == CAN ? Got::Cancel : next == Channel::CLOSED ? Got::Closed : Got::Bad;
    }
    if (b != SOH && b != STX) {
        p.block = static_cast<unsigned>(b); // the stray byte, for the caller to look behind
        return Got::Junk;
    }
    const std::size_t size = b == STX ? LARGE_PACKET : SMALL_PACKET;
    Bytes raw(size + 4);
    for (auto &v : raw) {
        b = ch.get(between);
        if (b == Channel::CLOSED)
            return Got::Closed;
        if (b < 0)
            return Got::Bad;
        v = static_cast<std::uint8_t>(b);
    }
    if (raw[0] + raw[1] != 0xFF)
        return Got::Bad;
    const std::uint16_t crc = crc16(raw.data() + 2, size);
    if (raw[size + 2] != (crc >> 8) || raw[size + 3] != (crc & 0xFFu))
        return Got::Bad;
    p.block = raw[0];
    p.field.assign(raw.begin() + 2, raw.begin() + 2 + static_cast<std::ptrdiff_t>(size));
    return Got::Packet;
}

Received failed(Received &r, const std::string &text, bool by_peer = false)
{
    r.result.ok = false;
    r.result.error = text;
    r.result.cancelled_by_peer = by_peer;
    return r;
}

// Name NUL size-text [blank further fields]; false when the size text is no
// decimal number.
bool parse_header(const Bytes &field, std::string &name, std::size_t &size, bool &has_size)
{
    const auto nul = std::find(field.begin(), field.end(), 0);
    name.assign(field.begin(), nul);
    size = 0;
    has_size = false;
    for (auto it = nul == field.end() ? nul : nul + 1; it != field.end() && *it != 0 && *it != ' '; ++it) {
        if (*it < '0' || *it > '9' || size > (SIZE_MAX - 9) / 10)
            return false;
        size = size * 10 + static_cast<std::size_t>(*it - '0');
        has_size = true;
    }
    return true;
}

} // namespace

Received receive_file(Channel &ch, const ReceiveOptions &options)
{
    const Timeouts &t = options.timeouts;
    Received r;
    const std::uint8_t cancel[] = {CAN, CAN};
    auto give_up = [&](const std::string &text) {
        ch.put(cancel, sizeof cancel);
        return failed(r, text);
    };
    enum class Phase { Header, Data, EndOfBatch } phase = Phase::Header;
    bool have_size = false;
    unsigned expected = 0; // block number of the next packet, modulo 256
    unsigned errors = 0;
    bool first = true;
    if (options.send_first_c && !ch.put(CRC_REQUEST))
        return failed(r, "the line was lost before the transfer");

    for (;;) {
        Packet p;
        const Millis wait = first ? t.start : phase == Phase::Data ? t.reply : t.header;
        const Got got = read_packet(ch, wait, t.byte, p);
        if (got == Got::Closed)
            return failed(r, ch.cancelled() ? "interrupted" : "the line was lost during the transfer");
        if (got == Got::Cancel)
            return failed(r, "the sender cancelled the transfer", true);
        if (got == Got::Junk) {
            // Text where a packet should start: the sender has given up and
            // says why (its menu follows). It is not answered.
            const std::string text = read_peer_text(ch, static_cast<int>(p.block));
            if (!text.empty()) {
                r.result.peer_text = text;
                return failed(r, "the sender left the transfer");
            }
        }
        if (got == Got::Bad || got == Got::Junk || got == Got::Timeout) {
            if (++errors >= options.max_errors)
                return give_up(got == Got::Timeout ? "the sender stopped sending" : "too many damaged packets");
            // Let the rest of a broken packet pass, then ask again: "C" for a
            // header (a NAK there would end some senders), NAK for data.
            ch.purge(got == Got::Timeout ? Millis(0) : options.settle);
            if (!ch.put(phase == Phase::Data ? NAK : CRC_REQUEST))
                return failed(r, "the line was lost during the transfer");
            continue;
        }
        first = false;
        errors = 0;
        if (got == Got::Eot) {
            if (phase != Phase::Data)
                return give_up("end of file before any header");
            // ACK at once, then ask for the next header (the end of the batch).
            const std::uint8_t answer[] = {ACK, CRC_REQUEST};
            if (!ch.put(answer, sizeof answer))
                return failed(r, "the line was lost at the end of the file");
            phase = Phase::EndOfBatch;
            continue;
        }
        if (phase != Phase::Data) {
            if (p.block != 0) {
                // A repeat of the last data packet whose ACK was lost.
                if (phase == Phase::EndOfBatch && !ch.put(ACK))
                    return failed(r, "the line was lost during the transfer");
                continue;
            }
            std::string name;
            std::size_t size = 0;
            bool has_size = false;
            if (!parse_header(p.field, name, size, has_size))
                return give_up("the header's size is not a number");
            if (phase == Phase::EndOfBatch || name.empty()) {
                if (!ch.put(ACK))
                    return failed(r, "the line was lost at the end of the batch");
                if (phase == Phase::Header)
                    return failed(r, "the batch carried no file");
                if (have_size && r.data.size() >= r.size)
                    r.data.resize(r.size);
                r.result.ok = true;
                return r;
            }
            if (size > options.max_size)
                return give_up("the file is larger than " + std::to_string(options.max_size) + " bytes");
            r.name = name;
            r.size = size;
            have_size = has_size;
            const std::uint8_t answer[] = {ACK, CRC_REQUEST};
            if (!ch.put(answer, sizeof answer))
                return failed(r, "the line was lost after the header");
            phase = Phase::Data;
            expected = 1;
            if (options.progress)
                options.progress(0, r.size);
            continue;
        }
        if (p.block == expected) {
            if (r.data.size() + p.field.size() > options.max_size + LARGE_PACKET)
                return give_up("the file is larger than " + std::to_string(options.max_size) + " bytes");
            r.data.insert(r.data.end(), p.field.begin(), p.field.end());
            expected = (expected + 1) & 0xFFu;
            if (options.progress)
                options.progress(std::min(r.data.size(), have_size ? r.size : r.data.size()), r.size);
        } else if (p.block != ((expected + 0xFFu) & 0xFFu)) {
            return give_up("packet " + std::to_string(p.block) + " out of order");
        }
        // A repeat of the previous packet (our ACK was lost) is acknowledged again.
        if (!ch.put(ACK))
            return failed(r, "the line was lost during the transfer");
    }
}

} // namespace kestrel::ymodem
