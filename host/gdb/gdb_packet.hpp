// Framing of the gdb remote serial protocol: "$payload#cs" packets, the
// one-byte acknowledgements and the interrupt byte, and the hex and escape
// encodings used inside packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::gdb {

// Largest payload accepted from the client (announced as PacketSize).
inline constexpr std::size_t MAX_PAYLOAD = 0x4000;
inline constexpr char INTERRUPT = 0x03;

// "$payload#cs" with the modulo-256 sum of the payload as two hex digits.
std::string frame(std::string_view payload);
// Binary data escaped for a reply ('#', '$', '}' and '*' as '}' and the byte
// XOR 0x20).
std::string escape_binary(std::string_view data);

std::string to_hex(const std::uint8_t *bytes, std::size_t n);
std::string to_hex(std::string_view text);
// Little-endian bytes of `value`, `size` of them, as hex.
std::string to_hex_le(std::uint64_t value, unsigned size);
// Bytes of an even-length hex string; nullopt on any other character.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);
// A number written in hex, at most 64 bits, no sign, not empty.
std::optional<std::uint64_t> parse_hex(std::string_view text);

// Splits the client's byte stream into events. Bytes outside a packet other
// than acknowledgements and the interrupt are ignored; a payload longer than
// MAX_PAYLOAD is dropped (not kept in memory) and reported when it ends.
class PacketReader {
public:
    struct Event {
        enum Kind { Packet, BadChecksum, Oversized, Interrupt, Ack, Nak } kind;
        std::string payload; // for Packet
    };

    // Feeds received bytes; events complete in them are appended to `out`.
    void feed(const char *data, std::size_t n, std::vector<Event> &out);

private:
    enum State { Idle, Payload, Check1, Check2 } state_ = Idle;
    std::string payload_;
    bool oversized_ = false;
    unsigned sum_ = 0;
    int check_ = 0;
};

} // namespace kestrel::gdb
