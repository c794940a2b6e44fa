// Step values and scenario files.
#include "steps.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace kestrel::runner {

// Turns text from a scenario file into Step values and back into readable messages. read_scenario
// takes a file line by line, splits each step at its first colon and passes key and value to
// scenario_step, which fills one Step with the help of decode_escapes, parse_duration and
// parse_pin_level. Fail texts go to a list of their own, since they have no place in the order of
// steps. Bad input raises StepError in the helpers, and read_scenario catches it to put the path
// and line number in front.
const char *const SCENARIO_HELP = R"(A scenario file has one step a line ('#' starts a comment, a line may begin
with "- "): wait-serial: TEXT, wait-serial-regex: RE, write-serial: TEXT,
delay: DURATION (20ms, 0.5s), set-control: button pressed|released,
expect-pin: B6=1, reset[: CAUSE], fail: TEXT. Texts take C escapes (\r \n
\t \xNN) and may be quoted ("...") to keep their spaces.)";

namespace {

// Carriage returns are stripped along with blanks, so a file with CRLF line ends reads the same as
// one with LF. Text of blanks alone gives an empty string.
std::string trim(const std::string &s)
{
    const std::size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// A scenario's text: quoted, what the quotes hold; else as it stands.
std::string text_value(const std::string &value)
{
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        return decode_escapes(value.substr(1, value.size() - 2));
    if (!value.empty() && value.front() == '"')
        throw StepError("a text that begins with a quote must end with one");
    return decode_escapes(value);
}

// The caller passes a trimmed value, empty when the line has no colon. The result carries no
// as_given except for a fail line, whose text is appended to `fail` here; read_scenario fills
// as_given in for real steps.
Step scenario_step(const std::string &key, const std::string &value, bool has_value, std::vector<std::string> &fail)
{
    Step s;
    auto need = [&](const char *what) {
        if (value.empty())
            throw StepError(key + " needs " + what);
    };
    if (key == "wait-serial") {
        need("a text");
        s.kind = Step::Kind::Expect;
        s.text = text_value(value);
    } else if (key == "wait-serial-regex") {
        need("a pattern");
        s.kind = Step::Kind::ExpectRegex;
        // A pattern is kept as written: escapes are left for the regex to interpret, and quotes
        // around it are part of the pattern.
        s.text = value;
    } else if (key == "write-serial") {
        need("a text");
        s.kind = Step::Kind::Send;
        s.text = text_value(value);
    } else if (key == "delay") {
        need("a duration");
        s.kind = Step::Kind::Delay;
        s.seconds = parse_duration(value);
    } else if (key == "set-control") {
        // Without a blank, substr(0, npos) takes the whole value as the part and the state is
        // empty, so "set-control: button" ends in the error about pressed or released.
        const std::size_t space = value.find_first_of(" \t");
        const std::string part = value.substr(0, space), state = space == std::string::npos ? "" : trim(value.substr(space));
        if (part != "button")
            throw StepError("set-control takes the button (\"set-control: button pressed\"), not '" + value + "'");
        if (state == "pressed" || state == "1")
            s.kind = Step::Kind::Press;
        else if (state == "released" || state == "0")
            s.kind = Step::Kind::Release;
        else
            throw StepError("set-control: button takes pressed or released (1 or 0), not '" + state + "'");
    } else if (key == "expect-pin") {
        need("a pin and a level (B6=1)");
        s = parse_pin_level(value);
    } else if (key == "reset") {
        s.kind = Step::Kind::Reset;
        s.text = value;
    } else if (key == "fail") {
        need("a text");
        fail.push_back(text_value(value));
        s.as_given = "fail"; // not a step: the caller drops it
    } else {
        throw StepError("unknown step '" + key +
                        "' (wait-serial, wait-serial-regex, write-serial, delay, set-control, expect-pin, reset or fail)");
    }
    if (!has_value && s.kind != Step::Kind::Reset)
        throw StepError(key + " needs a ':' and its value");
    return s;
}

} // namespace

std::string decode_escapes(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps over the backslash, so that text[i] is the escape letter from here on.
        if (++i == text.size())
            throw StepError("a '\\' ends the text: write \\\\ for a backslash");
        switch (text[i]) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case 'x': {
            // Stops after two digits, unlike a C compiler, so "\x414" is the byte 0x41 followed by
            // the character 4. With one digit, as in "\x4g", the g stays ordinary text.
            std::size_t digits = 0;
            while (digits < 2 && i + 1 + digits < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1 + digits])))
                ++digits;
            if (digits == 0)
                throw StepError("\\x needs one or two hex digits");
            out += static_cast<char>(std::stoi(text.substr(i + 1, digits), nullptr, 16));
            i += digits;
            break;
        }
        default: throw StepError(std::string("unknown escape \\") + text[i] + " (\\r \\n \\t \\0 \\\\ \\\" \\' \\xNN)");
        }
    }
    return out;
}

// Hex escapes are written with two digits, the most that decode_escapes takes, so the output
// decodes to the same bytes even when a hex digit follows. A zero byte comes out as \x00.
std::string shown(const std::string &bytes)
{
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (u < 0x20 || u >= 0x7F) {
                out += "\\x";
                out += HEX[u >> 4];
                out += HEX[u & 15];
            } else {
                out += c;
            }
        }
    }
    return out;
}

double parse_duration(const std::string &text)
{
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    const std::string unit = end != nullptr ? trim(end) : "";
    const double scale = unit.empty() || unit == "s" ? 1.0 : unit == "ms" ? 1e-3 : unit == "us" ? 1e-6 : -1.0;
    // Written as !(v > 0) so that NaN is refused along with zero and negatives; infinity fails the
    // upper bound. errno catches numbers out of double's range, and an unknown unit has scale -1.
    // For "20ms", v is 20 and scale 1e-3, giving 0.02 seconds.
    if (text.empty() || end == text.c_str() || errno != 0 || scale < 0 || !(v > 0) || v * scale > 1e6)
        throw StepError("takes a duration above 0 (seconds, or with us, ms or s: 20ms), not '" + text + "'");
    return v * scale;
}

Step parse_pin_level(const std::string &text)
{
    Step s;
    s.kind = Step::Kind::ExpectPin;
    const bool ok = text.size() == 4 && (text[0] == 'A' || text[0] == 'B' || text[0] == 'a' || text[0] == 'b') &&
                    text[1] >= '0' && text[1] <= '7' && text[2] == '=' && (text[3] == '0' || text[3] == '1');
    if (!ok)
        throw StepError("takes a GIO pin and a level, PORTPIN=0|1 with port A or B and pin 0 to 7 (B6=1), not '" +
                        text + "'");
    // Clearing bit 0x20 makes an ASCII letter upper case: 'b' (0x62) becomes 'B' (0x42).
    s.port = static_cast<char>(text[0] & ~0x20);
    s.pin = static_cast<unsigned>(text[1] - '0');
    s.level = text[3] == '1';
    return s;
}

Scenario read_scenario(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw StepError(path + ": " + std::strerror(errno));
    Scenario sc;
    std::string raw;
    unsigned number = 0;
    while (std::getline(in, raw)) {
        ++number;
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#')
            continue;
        if (line.rfind("- ", 0) == 0)
            line = trim(line.substr(2));
        // Only the first colon separates, so a text may hold more of them: "wait-serial: a: b"
        // awaits "a: b".
        const std::size_t colon = line.find(':');
        const std::string key = trim(line.substr(0, colon));
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        // A comment after a value that is not quoted.
        if (const std::size_t hash = value.find(" #"); hash != std::string::npos && trim(value)[0] != '"')
            value.erase(hash);
        value = trim(value);
        try {
            Step s = scenario_step(key, value, colon != std::string::npos, sc.fail);
            if (s.as_given == "fail")
                continue;
            // Replaces the empty as_given with the line as trimmed, without a leading "- ", for
            // use in messages.
            s.as_given = "line " + std::to_string(number) + ": " + line;
            sc.steps.push_back(std::move(s));
        } catch (const StepError &e) {
            throw StepError(path + " line " + std::to_string(number) + ": " + e.what());
        }
    }
    // End of file also stops getline but does not set badbit, so this singles out a read error
    // from a normal end.
    if (in.bad())
        throw StepError(path + ": " + std::strerror(errno));
    return sc;
}

} // namespace kestrel::runner
