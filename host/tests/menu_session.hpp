// Helpers for the menu and YMODEM tests: the menu's texts, a board booted into
// the menu, byte-exact expectations on the line, and the status block.
#pragma once

#include "flash_controller.hpp"
#include "harness.hpp"
#include "ymodem_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kestrel::test {

inline constexpr char MENU[] =
    "\r\n================== Main Menu ==========================\r\n"
    "  1. Download Application Image To the Internal Flash \r\n"
    "  2. Upload The Application Image From the Internal Flash \r\n"
    "  3. Execute The Application Code \r\n"
    "  4. Get Bootloader Version \r\n"
    "\r\n"
    "  9. Test Flash Write\r\n"
    "=======================================================\r\n\n";
inline constexpr char INVALID[] = "Invalid Number !! \n\r\n\r";
inline constexpr char DOWNLOAD_PROMPT[] =
    "\n\r Waiting for the file to be sent ... "
    "\n\r Use Transfer->Send File and Ymodem Protocol from HyperTerminal \n\r";
inline constexpr char DOWNLOAD_FAILED[] = "\n\rFailed to receive the file!\n\r";
inline constexpr char UPLOAD_PROMPT[] =
    "\n\n\rSelect Receive File and Ymodem protocol in the drop-down menu... (press any key to abort)\n\r";
inline constexpr char UPLOAD_ABORTED[] = "\r\n\nAborted by user.\n\r";
inline constexpr char UPLOAD_DONE[] = "\n\rApplication image has been transmitted successfully \n\n\n\r";
inline constexpr char UPLOAD_ERROR[] = "\n\rError occured while transmitting\n\r";
inline constexpr char UPLOAD_REFUSED[] = "\n\rNo valid application image in flash: nothing to upload.\n\r";
inline constexpr char APP_ERASED[] = "No application to start: the application region is erased.\r\n";
inline constexpr char APP_INCOMPLETE[] =
    "No application to start: the stored image is incomplete (a download did not finish); download it again.\r\n";
inline constexpr char RUNNING_NOW[] = "The application is running now !! \n\r\n\r";

inline constexpr std::uint32_t STATUS_ADDR = 0x00020000u;
inline constexpr std::uint32_t APP_ADDR = 0x00020020u;
inline constexpr std::uint32_t MARK = 0x5A5A5A5Au;
inline constexpr std::uint32_t SECTOR7_END = 0x00040000u;
inline constexpr std::uint32_t SCI1_REGS = 0xFFF7E400u;

// The report of a good download, byte-exact.
inline std::string download_report(const std::string &name, std::uint32_t size)
{
    char lines[160];
    std::snprintf(lines, sizeof lines, " Size: %u Bytes\r\n", size);
    std::string r = "\n\r The application image has been programmed successfully!\n\r"
                    "---------------------------\n\r"
                    " Name: " + name + "\r\n" + lines + "---------------------------\n\r";
    std::snprintf(lines, sizeof lines, " Status: %08x\r\n Start : %08x\r\n Size  : %08x\r\n", MARK, APP_ADDR, size);
    return r + lines + "---------------------------\n\n\n\n\r";
}

// The menu's line for `count` bytes that came as one burst.
inline std::string ignored_burst(std::size_t count)
{
    return "Ignored " + std::to_string(count) + " bytes that arrived together: press one key at a time.\r\n";
}

// The line behind the report when a batch's second file was refused.
inline std::string second_file_refused(const std::string &stored)
{
    return "The batch's second file was refused: only " + stored + " is stored; send one file at a time.\n\r";
}

// The text of a failed download: the failure line, then its reason line.
inline std::string download_failure(const std::string &reason)
{
    return std::string(DOWNLOAD_FAILED) + reason + "\n\r";
}

inline std::string str(const ymodem::Bytes &b) { return std::string(b.begin(), b.end()); }

inline std::array<std::uint32_t, 8> status_block(Board &b)
{
    std::array<std::uint32_t, 8> w{};
    for (unsigned i = 0; i < 8; ++i)
        w[i] = b.memory().read_u32(STATUS_ADDR + 4 * i);
    return w;
}
inline std::array<std::uint32_t, 8> valid_status(std::uint32_t size)
{
    return {MARK, APP_ADDR, size, 0, 0, 0, 0, 0};
}
inline std::array<std::uint32_t, 8> erased_status()
{
    std::array<std::uint32_t, 8> w{};
    w.fill(0xFFFFFFFFu);
    return w;
}

// Stores a status block in flash as a download would leave it.
inline void write_status(Board &b, const std::array<std::uint32_t, 8> &w)
{
    ymodem::Bytes raw(32);
    for (unsigned i = 0; i < 8; ++i)
        for (unsigned j = 0; j < 4; ++j) raw[4 * i + j] = static_cast<std::uint8_t>(w[i] >> (8 * j));
    b.memory().write_memory(STATUS_ADDR, raw);
}

// True when every byte of flash in [from, to) reads erased.
inline bool erased(Board &b, std::uint32_t from, std::uint32_t to)
{
    const std::uint8_t *f = b.memory().flash();
    for (std::uint32_t a = from; a < to; ++a)
        if (f[a] != 0xFF) return false;
    return true;
}

inline std::size_t count_ops(Board &b, board::FlashOpKind kind)
{
    std::size_t n = 0;
    for (const board::FlashOp &op : b.flash_controller().log())
        if (op.kind == kind) ++n;
    return n;
}

// Follows the line of one board: what it sent since the last expectation.
class Line {
public:
    explicit Line(Board &b) : b_(b), pos_(b.line().output().size()) {}

    // Runs until the board has sent exactly `want` from the cursor on.
    ::testing::AssertionResult expect(const std::string &want, std::uint64_t budget = 400'000'000)
    {
        const RunResult r = b_.line().run_until_output(want, limits(budget), pos_);
        const std::string got = b_.line().output().substr(pos_);
        if (r.reason != StopReason::OutputMatched || got.compare(0, want.size(), want) != 0) {
            return ::testing::AssertionFailure() << "wanted " << hex(want) << " got " << hex(got.substr(0, 200))
                                                 << " (" << r << ")";
        }
        pos_ += want.size();
        return ::testing::AssertionSuccess();
    }
    void send(const std::string &s) { b_.line().feed(s); }
    void send(const ymodem::Bytes &s) { b_.line().feed(s); }
    // Sends and expects the reply.
    ::testing::AssertionResult exchange(const ymodem::Bytes &s, const std::string &reply,
                                        std::uint64_t budget = 400'000'000)
    {
        send(s);
        return expect(reply, budget);
    }
    // Runs `instructions` more and returns what arrived since the cursor.
    std::string drain(std::uint64_t instructions)
    {
        b_.machine().run_for(instructions, limits(instructions));
        std::string got = b_.line().output().substr(pos_);
        pos_ = b_.line().output().size();
        return got;
    }
    std::size_t pos() const { return pos_; }
    void skip_to_end() { pos_ = b_.line().output().size(); }

    static std::string hex(const std::string &s)
    {
        std::string out = "\"";
        char tmp[8];
        for (unsigned char c : s) {
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
                out += static_cast<char>(c);
            } else {
                std::snprintf(tmp, sizeof tmp, "\\x%02X", c);
                out += tmp;
            }
        }
        return out + "\"";
    }

private:
    Board &b_;
    std::size_t pos_;
};

// A board booted into the menu: a CR stops the autoboot window.
inline std::unique_ptr<Board> menu_board(BoardOptions options, bool with_app)
{
    auto b = make_board(std::move(options), with_app);
    boot_to_prompt(*b);
    b->line().feed("\r");
    const RunResult r = b->line().run_until_output(MENU, limits(50'000'000), 0);
    if (r.reason != StopReason::OutputMatched)
        throw std::runtime_error("no menu after the prompt: " + Line::hex(b->line().output()) + " " +
                                 board::to_string(r.reason) + " " + r.message);
    return b;
}

inline BoardOptions fast_line()
{
    BoardOptions o;
    o.line = board::LineMode::Fast;
    return o;
}

// For transfers with lrzsz: the line paced (or `mode`), wall time for the peer
// to answer without changing what the firmware sees, the flash kept in `flash`.
inline BoardOptions lrzsz_line(const std::string &flash, board::LineMode mode = board::LineMode::Paced)
{
    BoardOptions o;
    o.line = mode;
    o.idle_ratio = board::DEFAULT_IDLE_RATIO;
    o.flash_path = flash;
    return o;
}

// What sb leaves in flash for `file`: every data field whole, lrzsz's fill
// (0x1A) included; with -k (`one_k`) 1024-byte packets while more than 896
// bytes remain.
inline ymodem::Bytes lrzsz_as_sent(const ymodem::Bytes &file, bool one_k)
{
    std::size_t left = file.size(), sent = 0;
    while (left > 0) {
        const std::size_t p = (one_k && left > 896) ? 1024 : 128;
        sent += p;
        left -= std::min(p, left);
    }
    ymodem::Bytes out = file;
    out.resize(sent, 0x1A);
    return out;
}

} // namespace kestrel::test
