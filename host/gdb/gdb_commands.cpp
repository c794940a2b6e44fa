// The packets the gdb server answers: registers, memory, breakpoints,
// resuming, detaching and the queries gdb makes when it attaches.
#include "gdb_server.hpp"

#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>

namespace kestrel::gdb {

namespace {

const char E_INVALID[] = "E01"; // malformed arguments
const char E_ACCESS[] = "E0e";  // memory that cannot be read or written
// Bytes of memory in one reply: twice as many hex digits fit in a packet.
constexpr std::size_t MAX_MEMORY = MAX_PAYLOAD / 2 - 16;

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// "addr,length" in hex; the length at most `max_length`.
bool parse_range(std::string_view text, std::uint32_t &address, std::size_t &length, std::size_t max_length)
{
    // On failure the outputs keep the values the caller gave them; both are stored only after
    // every test has passed.
    const auto comma = text.find(',');
    if (comma == std::string_view::npos)
        return false;
    const auto a = parse_hex(text.substr(0, comma)), n = parse_hex(text.substr(comma + 1));
    // The bounds are tested on the 64-bit values, before the casts below narrow them:
    // "100000000,4" would otherwise turn into address 0.
    if (!a || !n || *a > 0xFFFFFFFFu || *n > max_length)
        return false;
    address = static_cast<std::uint32_t>(*a);
    length = static_cast<std::size_t>(*n);
    return true;
}

// Reads nothing but what the caller has checked: at + size must not exceed bytes.size(), and size
// is at most 8. The first byte is the lowest, so 78 56 34 12 gives 0x12345678.
std::uint64_t from_le(const std::vector<std::uint8_t> &bytes, std::size_t at, unsigned size)
{
    std::uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i)
        v |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
    return v;
}

// Follows register_size(), so it stays right when a register is added to Reg: 17 registers of 4
// bytes, 16 of 8 and FPSCR come to 200 bytes, or 400 hex digits in a G packet.
constexpr std::size_t all_registers_size()
{
    std::size_t n = 0;
    for (unsigned r = 0; r < REG_COUNT; ++r)
        n += register_size(r);
    return n;
}

} // namespace

// Returns the payload of the reply and sets `action` for serve_client(), which does the running,
// detaching or killing itself. An empty string is the protocol's answer to an unsupported packet.
// For Continue, Step and Range the returned string is not sent; the reply follows when the target
// has stopped. Exceptions of the target are left to the caller.
std::string GdbServer::handle(const std::string &p, Action &action)
{
    action = Action::None;
    if (p.empty())
        return E_INVALID;
    const std::string args = p.substr(1);
    switch (p[0]) {
    case '?': return stop_reply(last_stop_);
    case 'g': return read_registers();
    case 'G': return write_registers(args);
    case 'p': {
        const auto n = parse_hex(args);
        // Tested before the cast, as the number may have 64 bits and register_size() would accept
        // one past the end.
        if (!n || *n >= REG_COUNT)
            return E_INVALID;
        const auto r = static_cast<unsigned>(*n);
        return to_hex_le(target_.read_register(r), register_size(r));
    }
    case 'P': {
        const auto eq = args.find('=');
        if (eq == std::string::npos)
            return E_INVALID;
        const auto n = parse_hex(args.substr(0, eq));
        const auto bytes = from_hex(args.substr(eq + 1));
        // The order matters: the register number must be known to be in range before its size is
        // asked for, and the exact byte count is what lets from_le() read without a check of its
        // own.
        if (!n || *n >= REG_COUNT || !bytes || bytes->size() != register_size(static_cast<unsigned>(*n)))
            return E_INVALID;
        const auto r = static_cast<unsigned>(*n);
        target_.write_register(r, from_le(*bytes, 0, register_size(r)));
        return "OK";
    }
    case 'm': return read_memory(args);
    case 'M': return write_memory(args);
    case 'Z':
    case 'z': return breakpoint(p);
    case 'c':
    case 's':
    case 'C':
    case 'S': {
        // C and S carry a signal first, which this target has no use for.
        std::string at = args;
        if (p[0] == 'C' || p[0] == 'S') {
            // Without a semicolon `semi` is npos and the whole text is taken as the signal.
            // "C05;8000" gives signal 05 and address 0x8000; "C05" leaves the address empty, and
            // the target goes on from its present PC.
            const auto semi = args.find(';');
            if (!parse_hex(args.substr(0, semi)))
                return E_INVALID;
            at = semi == std::string::npos ? std::string() : args.substr(semi + 1);
        }
        if (!at.empty()) {
            const auto a = parse_hex(at);
            if (!a || *a > 0xFFFFFFFFu)
                return E_INVALID;
            // Set while the target is still stopped, so that the run started through `action`
            // begins at this address.
            target_.write_register(REG_PC, *a);
        }
        action = (p[0] == 'c' || p[0] == 'C') ? Action::Continue : Action::Step;
        return {};
    }
    case 'D': action = Action::Detach; return "OK";
    // The empty string makes serve_client() close the connection without a reply; vKill below
    // differs in that it is answered with "OK".
    case 'k': action = Action::Kill; return {};
    case 'H':
    case 'T': return "OK"; // one thread
    case 'q':
    case 'Q': return query(p);
    case 'v':
        if (starts_with(p, "vKill")) {
            action = Action::Kill;
            return "OK";
        }
        if (p == "vCont?")
            return "vCont;c;C;s;S;r"; // r: gdb hands over a line's range in one packet
        if (starts_with(p, "vCont;"))
            return vcont(std::string_view(p).substr(6), action);
        return {};
    default: return {};
    }
}

// Only the text up to the first ';' counts, and a thread after ':' is cut off: "s:1;c" becomes
// "s", and "r8000,8010:1" becomes 'r' with "8000,8010".
std::string GdbServer::vcont(std::string_view actions, Action &action)
{
    std::string_view a = actions.substr(0, actions.find(';'));
    a = a.substr(0, a.find(':')); // the thread: there is one
    if (a.empty())
        return E_INVALID;
    const char kind = a[0];
    a.remove_prefix(1);
    switch (kind) {
    case 'c':
    case 's':
        if (!a.empty())
            return E_INVALID;
        break;
    case 'C':
    case 'S':
        if (!parse_hex(a)) // a signal, which this target has no use for
            return E_INVALID;
        break;
    case 'r': {
        const auto comma = a.find(',');
        const auto start = parse_hex(a.substr(0, comma));
        // The missing comma needs its own test: npos + 1 wraps to 0, so "r8000" would otherwise be
        // read a second time as its own end.
        const auto end = comma == std::string_view::npos ? std::nullopt : parse_hex(a.substr(comma + 1));
        if (!start || !end || *start > 0xFFFFFFFFu || *end > 0xFFFFFFFFu)
            return E_INVALID;
        // An Action carries no data, so the bounds travel in these members to run_target(), which
        // passes them to step_range().
        range_start_ = static_cast<std::uint32_t>(*start);
        range_end_ = static_cast<std::uint32_t>(*end);
        action = Action::Range;
        return {};
    }
    default: return E_INVALID;
    }
    action = (kind == 'c' || kind == 'C') ? Action::Continue : Action::Step;
    return {};
}

// The values follow each other without separators in the order of Reg. gdb splits them by the
// sizes in the target description, so both have to be derived from register_size().
std::string GdbServer::read_registers()
{
    std::string out;
    for (unsigned r = 0; r < REG_COUNT; ++r)
        out += to_hex_le(target_.read_register(r), register_size(r));
    return out;
}

std::string GdbServer::write_registers(const std::string &hex)
{
    const auto bytes = from_hex(hex);
    // A wrong length is refused before the first write, so a malformed packet leaves the registers
    // as they were.
    if (!bytes || bytes->size() != all_registers_size())
        return E_INVALID;
    // The offsets are collected first because the writes below leave the order of the packet:
    // CPSR, at byte 64, is written before R0, at byte 0.
    std::size_t at[REG_COUNT];
    std::size_t offset = 0;
    for (unsigned r = 0; r < REG_COUNT; ++r) {
        at[r] = offset;
        offset += register_size(r);
    }
    // CPSR first: it selects the mode whose SP and LR the others are.
    target_.write_register(REG_CPSR, from_le(*bytes, at[REG_CPSR], 4));
    for (unsigned r = 0; r < REG_COUNT; ++r)
        if (r != REG_CPSR)
            target_.write_register(r, from_le(*bytes, at[r], register_size(r)));
    return "OK";
}

std::string GdbServer::read_memory(const std::string &args)
{
    std::uint32_t address = 0;
    std::size_t length = 0;
    // MAX_MEMORY is 8176 bytes, which makes 16352 hex digits, under the 16384 of MAX_PAYLOAD. A
    // longer request is an error, not a shortened reply.
    if (!parse_range(args, address, length, MAX_MEMORY))
        return E_INVALID;
    std::vector<std::uint8_t> bytes;
    // A range that is readable in part gets the error as a whole.
    if (!target_.read_memory(address, length, bytes))
        return E_ACCESS;
    return to_hex(bytes.data(), bytes.size());
}

std::string GdbServer::write_memory(const std::string &args)
{
    const auto colon = args.find(':');
    std::uint32_t address = 0;
    std::size_t length = 0;
    // MAX_PAYLOAD is just a loose bound here. The binding test is the one below, which compares
    // the announced length with the data that came.
    if (colon == std::string::npos || !parse_range(std::string_view(args).substr(0, colon), address, length, MAX_PAYLOAD))
        return E_INVALID;
    const auto bytes = from_hex(std::string_view(args).substr(colon + 1));
    if (!bytes || bytes->size() != length)
        return E_INVALID;
    return target_.write_memory(address, *bytes) ? "OK" : E_ACCESS;
}

std::string GdbServer::breakpoint(const std::string &p)
{
    // Z0/z0 software, Z1/z1 hardware breakpoints: both stop in front of the
    // instruction here. Watchpoints are not offered.
    if (p.size() < 2 || (p[1] != '0' && p[1] != '1'))
        return {};
    // In "Z0,8000,4" the address starts at index 3, so the comma at index 2 must be there before
    // the text is cut.
    if (p.size() < 3 || p[2] != ',')
        return E_INVALID;
    // "addr,kind" (the kind, an instruction size, is not needed), conditions after ';'.
    const std::string_view rest = std::string_view(p).substr(3);
    std::uint32_t address = 0;
    std::size_t kind = 0;
    // The kind goes through parse_range() as if it were a length, with no limit because its value
    // is dropped.
    if (!parse_range(rest.substr(0, rest.find(';')), address, kind, std::numeric_limits<std::size_t>::max()))
        return E_INVALID;
    // The digit after Z or z is not passed on: Z0 and Z1 at one address are the same request to
    // the target.
    if (p[0] == 'Z')
        target_.add_breakpoint(address);
    else
        target_.remove_breakpoint(address);
    return "OK";
}

std::string GdbServer::query(const std::string &p)
{
    if (starts_with(p, "qSupported")) {
        char s[96];
        // The size is written in hex, as the protocol wants it: "PacketSize=4000". The whole text
        // has 69 characters and fits the buffer.
        std::snprintf(s, sizeof s, "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+;vContSupported+", MAX_PAYLOAD);
        return s;
    }
    if (p == "QStartNoAckMode") {
        no_ack_ = true; // this packet was acknowledged; its reply needs none
        return "OK";
    }
    if (starts_with(p, "qXfer:features:read:")) {
        const std::string rest = p.substr(std::string("qXfer:features:read:").size());
        const auto colon = rest.find(':');
        if (colon == std::string::npos)
            return E_INVALID;
        if (rest.substr(0, colon) != "target.xml")
            return "E00"; // no such annex
        std::uint32_t offset = 0;
        std::size_t length = 0;
        if (!parse_range(std::string_view(rest).substr(colon + 1), offset, length, MAX_PAYLOAD))
            return E_INVALID;
        const std::string &xml = target_xml();
        // Also keeps substr() below from throwing, which it does for an offset past the end.
        if (offset >= xml.size())
            return "l";
        // Escaping makes at most two bytes of one, hence the half. The offset and length gdb sends
        // count bytes before escaping.
        const std::string part = xml.substr(offset, std::min(length, MAX_PAYLOAD / 2));
        // 'm' tells gdb to ask again from the next offset, 'l' that this was the last part. The
        // test uses the unescaped size to match gdb's offsets.
        return (offset + part.size() < xml.size() ? "m" : "l") + escape_binary(part);
    }
    if (p == "qAttached")
        return "1"; // gdb detaches, not kills, when it leaves
    // "OK" tells gdb that no symbol lookups are wanted.
    if (starts_with(p, "qSymbol"))
        return "OK";
    return {};
}

} // namespace kestrel::gdb
