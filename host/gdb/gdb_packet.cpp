// Framing and encodings of the gdb remote serial protocol.
#include "gdb_packet.hpp"

namespace kestrel::gdb {

namespace {
constexpr char DIGITS[] = "0123456789abcdef";

// Takes both cases and gives -1 for any other character, which callers must test before they
// combine digits.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

// The payload is taken as it is, so binary data must have passed through escape_binary() first.
// The sum covers the payload alone, not '$' or '#': "OK" is 0x4F + 0x4B = 0x9A and becomes
// "$OK#9a".
std::string frame(std::string_view payload)
{
    unsigned sum = 0;
    for (char c : payload)
        sum += static_cast<unsigned char>(c);
    std::string out;
    out.reserve(payload.size() + 4);
    out += '$';
    out += payload;
    out += '#';
    out += DIGITS[(sum >> 4) & 0xF];
    out += DIGITS[sum & 0xF];
    return out;
}

std::string escape_binary(std::string_view data)
{
    std::string out;
    out.reserve(data.size());
    for (char c : data) {
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            out += '}';
            // '#' (0x23) is sent as '}' and 0x03, so a raw '#' in the stream can only be the end
            // of the payload.
            out += static_cast<char>(c ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

std::string to_hex(const std::uint8_t *bytes, std::size_t n)
{
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += DIGITS[bytes[i] >> 4];
        out += DIGITS[bytes[i] & 0xF];
    }
    return out;
}

std::string to_hex(std::string_view text)
{
    return to_hex(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

std::string to_hex_le(std::uint64_t value, unsigned size)
{
    // Only the bytes that the loop fills are converted; a size above 8 is cut to 8. 0x12345678
    // with size 4 gives "78563412".
    std::uint8_t b[8];
    for (unsigned i = 0; i < size && i < 8; ++i)
        b[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return to_hex(b, size < 8 ? size : 8);
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex)
{
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::optional<std::uint64_t> parse_hex(std::string_view text)
{
    // Sixteen digits fill 64 bits exactly, so the shift below cannot lose any. Leading zeros count
    // towards the limit.
    if (text.empty() || text.size() > 16)
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        const int d = hex_value(c);
        if (d < 0)
            return std::nullopt;
        v = v << 4 | static_cast<unsigned>(d);
    }
    return v;
}

// The state lives in the members, not in the call: a packet may be split at any byte over several
// calls, and one call may complete several events.
void PacketReader::feed(const char *data, std::size_t n, std::vector<Event> &out)
{
    for (std::size_t i = 0; i < n; ++i) {
        const char c = data[i];
        switch (state_) {
        case Idle:
            if (c == '$') {
                state_ = Payload;
                payload_.clear();
                oversized_ = false;
                sum_ = 0;
            } else if (c == INTERRUPT) {
                out.push_back({Event::Interrupt, {}});
            } else if (c == '+') {
                out.push_back({Event::Ack, {}});
            } else if (c == '-') {
                out.push_back({Event::Nak, {}});
            }
            break;
        case Payload:
            // A '#' ends the payload wherever it stands, while a '$' in here is plain data.
            // Escapes are not undone; the payload is handed on as received.
            if (c == '#') {
                state_ = Check1;
                break;
            }
            sum_ += static_cast<unsigned char>(c);
            // Past the limit bytes are only counted into the sum, and the reader keeps looking for
            // '#', so it is in step again for the next packet.
            if (payload_.size() < MAX_PAYLOAD)
                payload_ += c;
            else
                oversized_ = true;
            break;
        case Check1:
            // May be -1 for a bad digit. That is judged after the second one, so both are consumed
            // and neither is read as an acknowledgement in Idle.
            check_ = hex_value(c);
            state_ = Check2;
            break;
        case Check2: {
            const int lo = hex_value(c);
            state_ = Idle;
            // Comes before the checksum test: an oversized packet is reported as such even when
            // its checksum is wrong.
            if (oversized_) {
                payload_.clear();
                out.push_back({Event::Oversized, {}});
            } else if (check_ < 0 || lo < 0 || static_cast<unsigned>(check_ << 4 | lo) != (sum_ & 0xFF)) {
                out.push_back({Event::BadChecksum, {}});
            } else {
                out.push_back({Event::Packet, std::move(payload_)});
                // A moved-from string has no specified content, so it is emptied explicitly.
                payload_.clear();
            }
            break;
        }
        }
    }
}

} // namespace kestrel::gdb
