// A small YMODEM peer for tests: builds the packets a sender puts on the line
// (also damaged and unusual ones that lrzsz never sends) and takes apart the
// packets the firmware sends. Its CRC is its own, not the firmware's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::test::ymodem {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18,
                       C = 0x43;

// CRC-16/XMODEM, table-free and independent of the firmware's routine.
constexpr std::uint16_t crc16(const std::uint8_t *p, std::size_t n)
{
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (p[i] << 8));
        for (int b = 0; b < 8; ++b) {
            crc = static_cast<std::uint16_t>((crc & 0x8000u) ? (crc << 1) ^ 0x1021u : crc << 1);
        }
    }
    return crc;
}
inline constexpr std::uint8_t kCheckText[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(crc16(kCheckText, 9) == 0x31C3, "CRC-16/XMODEM check value");

// One packet: start byte (SOH 128 / STX 1024), block, complement, field, CRC.
// `field` is padded with `fill` to the packet's size.
inline Bytes packet(std::uint8_t start, unsigned block, Bytes field, std::uint8_t fill = 0)
{
    const std::size_t size = start == STX ? 1024 : 128;
    field.resize(size, fill);
    Bytes p(size + 5);
    p[0] = start;
    p[1] = static_cast<std::uint8_t>(block & 0xFF);
    p[2] = static_cast<std::uint8_t>(0xFF - (block & 0xFF));
    std::copy(field.begin(), field.end(), p.begin() + 3);
    const std::uint16_t crc = crc16(field.data(), field.size());
    p[size + 3] = static_cast<std::uint8_t>(crc >> 8);
    p[size + 4] = static_cast<std::uint8_t>(crc & 0xFF);
    return p;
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
    const std::uint16_t crc = crc16(out.field.data(), size);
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

} // namespace kestrel::test::ymodem
