// The bootloader's menu dialogue. Its texts are matched byte for byte; a
// command's answer is looked for by its own text, so a stray menu left by
// an extra key before it does no harm.
#include "bootloader.hpp"

#include "image.hpp"

#include <cstdio>

namespace kestrel::load {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string PROMPT = "Hit ENTER key to stop autoboot...\r\n\n";
const std::string MENU_END = "=======================================================\r\n\n";
const std::string MENU_HEAD = "\r\n================== Main Menu ==========================\r\n";
const std::string MENU = MENU_HEAD +
                         "  1. Download Application Image To the Internal Flash \r\n"
                         "  2. Upload The Application Image From the Internal Flash \r\n"
                         "  3. Execute The Application Code \r\n"
                         "  4. Get Bootloader Version \r\n"
                         "\r\n"
                         "  9. Test Flash Write\r\n" +
                         MENU_END;
const std::string DOWNLOAD_PROMPT = "\n\r Waiting for the file to be sent ... "
                                    "\n\r Use Transfer->Send File and Ymodem Protocol from HyperTerminal \n\r";
const std::string DOWNLOAD_PROMPT_END = "Ymodem Protocol from HyperTerminal \n\r"; // enough when a byte before it was hit
const std::string UPLOAD_PROMPT =
    "\n\n\rSelect Receive File and Ymodem protocol in the drop-down menu... (press any key to abort)\n\r";
const std::string UPLOAD_PROMPT_END = "(press any key to abort)\n\r";
const std::string UPLOAD_REFUSED = "\n\rNo valid application image in flash: nothing to upload.\n\r";
const std::string UPLOAD_DONE = "\n\rApplication image has been transmitted successfully \n\n\n\r";
const std::string RUNNING = "The application is running now !! \n\r\n\r";
const std::string NO_APPLICATION = "No application to start: "; // the reason follows
const std::string VERSION_START = "\n\r The BootLoader Version: ";
const std::string VERSION_END = " \n\r";

constexpr milliseconds COMMAND_TIMEOUT{10000}; // for a command's first text (the board answers a key at once)
constexpr milliseconds MENU_TIMEOUT{60000};    // for the menu after a command, at most
// The menu follows within this much silence: after a failed transfer the
// board waits for a quiet line (about 1.25 s on the virtual board), then prints.
constexpr milliseconds MENU_QUIET{5000};
constexpr std::size_t FILE_NAME_KEPT = 95;

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Waits that scale with the work, so that a silent line ends a command
// within seconds: a packet's answer takes its line time (0.1 s at 115200
// baud) and the programming of 1 KiB, the header's the erase of what it
// asks for (sectors of 128 KiB; the device takes well under 0.5 s each).
// The bootloader itself gives up after a byte timeout of about 0.2 s (1.25 s
// on the virtual board), so none of these has to be long.
ymodem::Timeouts transfer_timeouts(std::size_t erase_bytes)
{
    ymodem::Timeouts t;
    t.start = milliseconds(5000);
    t.header = milliseconds(2000 + 500 * static_cast<long>((erase_bytes + 0x1FFFF) / 0x20000));
    t.reply = milliseconds(2000);
    t.byte = milliseconds(1000);
    return t;
}

// The board's text after a transfer: a "C" or NAK in front of it was the
// receiver's last request, not a word.
std::string board_text(const std::string &peer, const std::string &rest)
{
    std::string t = peer + rest;
    while (!t.empty() && (t[0] == 'C' || t[0] == ymodem::NAK || t[0] == ymodem::ACK || t[0] == ymodem::CAN) &&
           (t.size() == 1 || t[1] < 0x20))
        t.erase(0, 1);
    return t;
}

} // namespace

std::string one_line(const std::string &text)
{
    std::string out;
    bool gap = false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) {
            gap = !out.empty();
            continue;
        }
        if (c == ' ' && (out.empty() || gap || out.back() == ' '))
            continue;
        if (gap) {
            out += out.back() == '!' || out.back() == '.' || out.back() == ':' ? " " : ": ";
            gap = false;
        }
        out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::string Bootloader::stored_name(const std::string &name)
{
    return name.substr(0, FILE_NAME_KEPT);
}

std::string Bootloader::success_report(const std::string &name, std::size_t size)
{
    char lines[200];
    std::string r = "\n\r The application image has been programmed successfully!\n\r"
                    "---------------------------\n\r"
                    " Name: " + stored_name(name) + "\r\n";
    std::snprintf(lines, sizeof lines, " Size: %zu Bytes\r\n", size);
    r += lines;
    r += "---------------------------\n\r";
    std::snprintf(lines, sizeof lines, " Status: %08x\r\n Start : %08x\r\n Size  : %08x\r\n", 0x5A5A5A5Au,
                  APP_START, static_cast<unsigned>(size));
    r += lines;
    return r + "---------------------------\n\n\n\n\r";
}

int Bootloader::read_until(const std::vector<std::string> &texts, milliseconds timeout, std::string *before,
                           milliseconds quiet)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string seen;
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= milliseconds(0))
            break;
        const int b = ch_.get(std::min(left, quiet));
        if (b < 0)
            break;
        seen += static_cast<char>(b);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (ends_with(seen, texts[i])) {
                if (before)
                    *before = seen.substr(0, seen.size() - texts[i].size());
                return static_cast<int>(i);
            }
        }
    }
    if (before)
        *before = seen;
    return -1;
}

Outcome Bootloader::lost(const std::string &what) const
{
    if (ch_.cancelled())
        return {Status::Interrupted, "interrupted"};
    if (ch_.closed())
        return {Status::Failed, "the line was lost " + what};
    return {Status::Failed, "the bootloader stopped answering " + what};
}

bool Bootloader::read_menu(milliseconds timeout, std::string *before, milliseconds quiet)
{
    // The menu whole; else, with a byte hit by the line, its last line, or
    // its heading once the line has gone quiet behind it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string seen;
    std::size_t head = std::string::npos;
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= milliseconds(0))
            return false;
        const int b = ch_.get(std::min(left, head == std::string::npos ? quiet : milliseconds(300)));
        if (b < 0) {
            if (b == ymodem::Channel::TIMEOUT && head != std::string::npos) {
                if (before)
                    *before = seen.substr(0, head);
                return true;
            }
            if (before)
                *before = seen;
            return false;
        }
        seen += static_cast<char>(b);
        if (ends_with(seen, MENU)) {
            if (before)
                *before = seen.substr(0, seen.size() - MENU.size());
            return true;
        }
        if (ends_with(seen, MENU_END)) {
            // The menu's first item line tells where it began.
            const auto item = seen.rfind("  1. Download");
            const auto start = item == std::string::npos ? std::string::npos : seen.rfind("\r\n", item - 3);
            if (before)
                *before = seen.substr(0, start == std::string::npos ? seen.size() - MENU_END.size() : start);
            return true;
        }
        if (ends_with(seen, MENU_HEAD))
            head = seen.size() - MENU_HEAD.size();
    }
}

int Bootloader::command(char key, const std::vector<std::string> &texts, std::string *before)
{
    // A menu in place of the command's text: the key was lost or hit on the
    // way and the board says "Invalid Number"; it goes again, twice at most.
    std::vector<std::string> all = texts;
    all.push_back(MENU_END);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (!ch_.put(static_cast<std::uint8_t>(key)))
            return -1;
        const int got = read_until(all, COMMAND_TIMEOUT, before);
        if (got != static_cast<int>(texts.size()))
            return got;
    }
    return -1;
}

Outcome Bootloader::finish(const std::string &what, std::string *text)
{
    at_menu_ = read_menu(MENU_TIMEOUT, text, MENU_QUIET);
    if (!at_menu_)
        return lost("before the menu came back after " + what);
    return {};
}

Outcome Bootloader::after_transfer(const std::string &what, const ymodem::Result &r, const std::string &done)
{
    at_menu_ = false;
    if (ch_.cancelled() || ch_.closed())
        return lost("during " + what + " (" + r.error + ")");
    // The board's report (or its reason for giving up) and the menu behind
    // it, which may have come with the text the transfer ended on.
    std::string rest;
    std::string peer = r.peer_text;
    Outcome end;
    auto menu = peer.find(MENU);
    auto menu_end = menu == std::string::npos ? std::string::npos : menu + MENU.size();
    if (menu == std::string::npos && (menu_end = peer.find(MENU_END)) != std::string::npos) {
        // The menu with a byte hit by the line: from its first item line on.
        const auto item = peer.rfind("  1. Download", menu_end);
        menu = item == std::string::npos || item < 3 ? menu_end : peer.rfind("\r\n", item - 3);
        menu = menu == std::string::npos ? menu_end : menu;
        menu_end += MENU_END.size();
    }
    if (menu != std::string::npos) {
        const std::string after = peer.substr(menu_end);
        for (auto it = after.rbegin(); it != after.rend(); ++it)
            ch_.unget(static_cast<std::uint8_t>(*it));
        peer.resize(menu);
        at_menu_ = true;
    } else {
        end = finish(what, &rest);
    }
    const std::string text = board_text(peer, rest);
    if (end.status != Status::Ok) {
        const std::string said = one_line(text);
        return {end.status, end.message + (said.empty() ? "" : " (bootloader: " + said + ")") +
                                (r.ok ? "" : " (" + r.error + ")")};
    }
    if (r.ok && text == done)
        return {};
    // The board's own words say why; ours only when it said nothing during the transfer.
    const std::string said = one_line(text);
    const bool ours = !r.ok && r.peer_text.empty();
    return {Status::Failed, "bootloader: " + (said.empty() ? "no report" : said) + (ours ? " (" + r.error + ")" : "")};
}

Outcome Bootloader::enter_menu(seconds wait, const std::string &port, const Waiting &waiting)
{
    // Listen first: a prompt (or menu) that is already on its way needs no
    // probe. A board left inside its receiver answers the probe with a lone
    // "C" (and sends one every byte timeout): CAN CAN ends that receiver,
    // and its menu follows.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = start + wait;
    std::string seen;
    bool probed = false;
    const auto probe_at = start + milliseconds(300);
    auto cancel_at = start;
    auto next_note = start + seconds(1);
    auto last_byte = start, last_probe = start;
    at_menu_ = false;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline)
            break;
        // A prompt or menu hit by the line is not recognised: when the line
        // has gone quiet, Enter again brings another menu.
        if (probed && now - last_byte >= milliseconds(1500) && now - last_probe >= seconds(3) && !seen.empty()) {
            if (!ch_.put('\r'))
                break;
            last_probe = now;
        }
        if (waiting && now >= next_note) {
            waiting(std::chrono::duration<double>(now - start).count());
            next_note += seconds(1);
        }
        if (!probed && now >= probe_at) {
            if (!ch_.put('\r'))
                break;
            probed = true;
            last_probe = now;
        }
        const auto until = std::min({probed ? deadline : probe_at, waiting ? next_note : deadline, deadline,
                                     now + milliseconds(500)});
        const int b = ch_.get(std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(until - now)));
        if (b == ymodem::Channel::CLOSED)
            break;
        if (b < 0)
            continue;
        last_byte = Clock::now();
        seen += static_cast<char>(b);
        if (b == ymodem::CRC_REQUEST && (seen.size() == 1 || seen[seen.size() - 2] == 'C' ||
                                         static_cast<unsigned char>(seen[seen.size() - 2]) < 0x20)) {
            // Alone on the line?
            const int next = ch_.get(milliseconds(100));
            if (next == ymodem::Channel::TIMEOUT) {
                if (Clock::now() >= cancel_at) {
                    const std::uint8_t cancel[] = {ymodem::CAN, ymodem::CAN};
                    if (!ch_.put(cancel, sizeof cancel))
                        break;
                    probed = true;
                    cancel_at = Clock::now() + seconds(2);
                }
                continue;
            }
            if (next == ymodem::Channel::CLOSED)
                break;
            seen += static_cast<char>(next);
        }
        if (ends_with(seen, PROMPT)) {
            // Answer at once: the autoboot window is short.
            if (!ch_.put('\r'))
                break;
            probed = true;
            last_probe = Clock::now();
        } else if (ends_with(seen, MENU) || ends_with(seen, MENU_END)) {
            at_menu_ = true;
            return {};
        }
        if (seen.size() > 4 * MENU.size())
            seen.erase(0, seen.size() - 2 * MENU.size());
    }
    if (ch_.cancelled())
        return {Status::Interrupted, "interrupted"};
    if (ch_.closed()) {
        // The other end's last words say why (a board's line taken by another client).
        std::string last = seen.substr(0, seen.find_last_not_of("\r\n") + 1);
        last.erase(0, last.find_last_of('\n') + 1);
        const std::string said = one_line(last.substr(last.size() > 160 ? last.size() - 160 : 0));
        return {Status::NoBootloader, port + ": the line was lost" + (said.empty() ? "" : " (it said: " + said + ")")};
    }
    return {Status::NoBootloader, "no bootloader answered on " + port + " within " + std::to_string(wait.count()) +
                                      " s: reset the board"};
}

Outcome Bootloader::version(std::string &version)
{
    if (command('4', {VERSION_START}, nullptr) < 0 || read_until({VERSION_END}, COMMAND_TIMEOUT, &version) < 0)
        return lost("after the version command");
    return finish("the version");
}

Outcome Bootloader::download(const std::string &name, const ymodem::Bytes &image, const ymodem::Progress &progress)
{
    if (command('1', {DOWNLOAD_PROMPT, DOWNLOAD_PROMPT_END}, nullptr) < 0) {
        // Should the receiver have started all the same, CAN CAN ends it (at the menu it is a burst, no key).
        const std::uint8_t cancel[] = {ymodem::CAN, ymodem::CAN};
        ch_.put(cancel, sizeof cancel);
        return lost("after the download command");
    }
    ymodem::SendOptions o;
    o.timeouts = transfer_timeouts(image.size());
    o.fill = 0xFF; // the fill lands in flash: make it read as erased
    o.progress = progress;
    const ymodem::Result r = ymodem::send_file(ch_, stored_name(name), image, o);
    return after_transfer("the download", r, success_report(name, image.size()));
}

Outcome Bootloader::upload(ymodem::Bytes &image, const ymodem::Progress &progress)
{
    refused_ = false;
    const int got = command('2', {UPLOAD_PROMPT, UPLOAD_REFUSED, UPLOAD_PROMPT_END}, nullptr);
    if (got < 0)
        return lost("after the upload command");
    if (got == 1) {
        finish("the upload");
        refused_ = true;
        return {Status::Failed, "bootloader: " + one_line(UPLOAD_REFUSED)};
    }
    ymodem::ReceiveOptions o;
    o.timeouts = transfer_timeouts(0);
    // The board's sender waits one byte timeout for an answer, 0.19 s of the
    // device's time (the virtual board's too, while its output flows): a
    // packet cut short is answered within it. Its bytes come back to back
    // (95 us apart at 115200 baud; on a pty under load gaps of 70 ms were seen).
    o.timeouts.byte = milliseconds(120);
    o.settle = milliseconds(20);
    o.max_errors = 3;
    o.max_size = FLASH_END;
    o.progress = progress;
    ymodem::Received r = ymodem::receive_file(ch_, o);
    const Outcome end = after_transfer("the upload", r.result, UPLOAD_DONE);
    if (end.status == Status::Ok)
        image = std::move(r.data);
    return end;
}

Outcome Bootloader::start_application()
{
    const int got = command('3', {RUNNING, NO_APPLICATION}, nullptr);
    if (got < 0)
        return lost("after the run command");
    if (got == 1) {
        std::string reason;
        read_until({"\r\n"}, COMMAND_TIMEOUT, &reason);
        finish("the run command");
        return {Status::Failed, "bootloader: " + NO_APPLICATION + reason};
    }
    return {};
}

} // namespace kestrel::load
