// A small YMODEM peer for tests: builds the packets a sender puts on the line
// (also damaged and unusual ones that lrzsz never sends) and takes apart the
// packets the firmware sends. CRC and packet layout come from the host YMODEM
// library, not from the firmware.
#pragma once

#include "ymodem.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::test::ymodem {

using ::kestrel::ymodem::Bytes;
using ::kestrel::ymodem::SOH, ::kestrel::ymodem::STX, ::kestrel::ymodem::EOT, ::kestrel::ymodem::ACK,
    ::kestrel::ymodem::NAK, ::kestrel::ymodem::CAN;
constexpr std::uint8_t C = ::kestrel::ymodem::CRC_REQUEST;

// One packet: start byte (SOH 128 / STX 1024), block, complement, field, CRC.
// `field` is padded with `fill` to the packet's size.
inline Bytes packet(std::uint8_t start, unsigned block, const Bytes &field, std::uint8_t fill = 0)
{
    return ::kestrel::ymodem::make_packet(start, block, field.data(), field.size(), fill);
}

// Header field: name, NUL, then `rest` (size text and whatever follows it).
inline Bytes header_field(const std::string &name, const std::string &rest)
{
    Bytes f(name.begin(), name.end());
    f.push_back(0);
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
}

inline Bytes header(const std::string &name, const std::string &rest, std::uint8_t start = SOH)
{
    return packet(start, 0, header_field(name, rest));
}

inline Bytes end_of_batch() { return packet(SOH, 0, {}); }

// Data packet `block` carrying image[offset, offset+size) padded with `fill`.
inline Bytes data_packet(unsigned block, const Bytes &image, std::size_t offset, std::uint8_t start = STX,
                         std::uint8_t fill = 0x1A)
{
    const std::size_t size = start == STX ? 1024 : 128;
    Bytes f;
    for (std::size_t i = offset; i < image.size() && i < offset + size; ++i) f.push_back(image[i]);
    return packet(start, block, f, fill);
}

// The data packets that send `image` in packets of `size` bytes, blocks from 1.
inline std::vector<Bytes> data_packets(const Bytes &image, std::uint8_t start = STX)
{
    const std::size_t size = start == STX ? 1024 : 128;
    std::vector<Bytes> out;
    for (std::size_t off = 0, blk = 1; off < image.size(); off += size, ++blk) {
        out.push_back(data_packet(static_cast<unsigned>(blk), image, off, start));
    }
    return out;
}

// The data fields as the receiver programs them: every field whole.
inline Bytes programmed(const std::vector<Bytes> &packets)
{
    Bytes out;
    for (const Bytes &p : packets) out.insert(out.end(), p.begin() + 3, p.end() - 2);
    return out;
}

// A packet as received from the firmware's sender.
struct Packet {
    std::uint8_t start = 0;
    std::uint8_t block = 0;
    std::uint8_t complement = 0;
    Bytes field;
    bool crc_ok = false;
};

// Takes apart a whole packet (133 or 1029 bytes); false when it is none.
inline bool parse_packet(const Bytes &raw, Packet &out)
{
    if (raw.empty() || (raw[0] != SOH && raw[0] != STX)) return false;
    const std::size_t size = raw[0] == STX ? 1024 : 128;
    if (raw.size() != size + 5) return false;
    out.start = raw[0];
    out.block = raw[1];
    out.complement = raw[2];
    out.field.assign(raw.begin() + 3, raw.begin() + 3 + static_cast<std::ptrdiff_t>(size));
    const std::uint16_t crc = ::kestrel::ymodem::crc16(out.field.data(), size);
    out.crc_ok = raw[size + 3] == (crc >> 8) && raw[size + 4] == (crc & 0xFF);
    return true;
}

// Deterministic test image of `n` bytes.
inline Bytes pattern(std::size_t n, std::uint32_t seed = 1)
{
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto &v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

// A test image the loader and the board's --app take for an application: the
// pattern behind a first word that branches to itself (b .).
inline Bytes app_pattern(std::size_t n, std::uint32_t seed = 1)
{
    Bytes b = pattern(n, seed);
    const std::uint8_t branch[] = {0xFE, 0xFF, 0xFF, 0xEA};
    std::copy(branch, branch + std::min<std::size_t>(n, 4), b.begin());
    return b;
}

} // namespace kestrel::test::ymodem
