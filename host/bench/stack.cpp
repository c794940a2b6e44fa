// Peak use of the System stack (top 0x08001000, 4096 bytes), measured on the
// board: the stack is painted at main, the firmware runs a path, and the
// lowest word no longer holding the paint marks the peak.
#include "bench.hpp"

#include "harness.hpp"
#include "menu_session.hpp"

#include <chrono>
#include <csignal>

#include <stdexcept>

using namespace kestrel;
using namespace kestrel::test;

namespace {
constexpr std::uint32_t STACK_BOTTOM = 0x08000000u;
constexpr std::uint32_t STACK_TOP = 0x08001000u;
constexpr std::uint32_t PAINT = 0xC5A5C5A5u;

// Paints the System stack below SP; call at main.
void paint(Board &b)
{
    const std::uint32_t sp = b.cpu().banked_sp(board::Mode::System);
    if (sp <= STACK_BOTTOM || sp > STACK_TOP)
        throw std::runtime_error("the System SP at main is outside the System stack");
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t a = STACK_BOTTOM; a < sp; a += 4)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<std::uint8_t>(PAINT >> (8 * i)));
    b.memory().write_memory(STACK_BOTTOM, bytes);
}

std::uint32_t peak(Board &b)
{
    for (std::uint32_t a = STACK_BOTTOM; a < STACK_TOP; a += 4)
        if (b.memory().read_u32(a) != PAINT)
            return STACK_TOP - a;
    return 0;
}

void expect(const RunResult &r, StopReason want, const char *what)
{
    if (r.reason != want)
        throw std::runtime_error(std::string(what) + ": " + board::to_string(r.reason) + " " + r.message);
}
} // namespace

KESTREL_BENCH(stack, "Peak System-stack use on the board (of 4096 bytes)")
{
    {
        // Boot dialogue, a key, the menu up and waiting for its next key.
        auto b = make_board();
        boot_to_main(*b);
        paint(*b);
        boot_to_prompt(*b);
        b->line().feed("\r");
        expect(b->line().run_until_output("Main Menu", limits(50'000'000)), StopReason::OutputMatched, "menu");
        expect(b->line().run_until_polls(200'000, limits(50'000'000)), StopReason::PollsReached, "menu wait");
        report.figure("boot dialogue and menu entry", peak(*b), "bytes", "of 4096");
    }
    {
        // No key: the application runs, returns, and the menu comes up.
        auto b = make_board();
        boot_to_main(*b);
        paint(*b);
        expect(b->line().run_until_output("Main Menu", limits(400'000'000)), StopReason::OutputMatched,
               "menu after app");
        expect(b->line().run_until_polls(200'000, limits(50'000'000)), StopReason::PollsReached, "menu wait");
        report.figure("autoboot, sample application, menu", peak(*b), "bytes", "of 4096");
    }
    {
        // The deepest commands: a download with sb, an upload with rb, the flash test.
        signal(SIGPIPE, SIG_IGN);
        TempDir dir;
        BoardOptions o;
        o.line = board::LineMode::Fast;
        o.idle_ratio = board::DEFAULT_IDLE_RATIO; // wall time for lrzsz to answer
        auto b = make_board(o, false);
        boot_to_main(*b);
        paint(*b);
        boot_to_prompt(*b);
        b->line().feed("\r");
        expect(b->line().run_until_output(MENU, limits(50'000'000)), StopReason::OutputMatched, "menu");
        b->line().feed("1");
        expect(b->line().run_until_output(std::string(DOWNLOAD_PROMPT) + "C", limits(100'000'000)),
               StopReason::OutputMatched, "download prompt");
        {
            Peer sb({"sb", "--ymodem", "-k", require_firmware_file("sample-app.bin")}, dir.path());
            sb.attach_to(*b);
            if (!sb.wait_reading(std::chrono::seconds(60))) // else a late sb sends its header once per queued "C"
                throw std::runtime_error("sb did not start reading its line: " + sb.stderr_text());
            expect(b->line().run_until_output(std::string("Bytes\r\n"),
                                              limits(2'000'000'000ull, std::chrono::seconds(240))),
                   StopReason::OutputMatched, "download");
            expect(b->line().run_until_output(MENU, limits(100'000'000)), StopReason::OutputMatched,
                   "menu after download");
            sb.wait(std::chrono::seconds(30));
            b->line().attach(nullptr);
        }
        b->line().feed("2");
        expect(b->line().run_until_output(UPLOAD_PROMPT, limits(100'000'000)), StopReason::OutputMatched,
               "upload prompt");
        {
            Peer rb({"rb", "--ymodem", "-y"}, dir.path());
            rb.attach_to(*b);
            expect(b->line().run_until_output(std::string(UPLOAD_DONE) + MENU,
                                              limits(2'000'000'000ull, std::chrono::seconds(240))),
                   StopReason::OutputMatched, "upload");
            rb.wait(std::chrono::seconds(30));
            b->line().attach(nullptr);
        }
        b->line().feed("9");
        expect(b->line().run_until_output(std::string("Fapi_BlockProgram\n\r") + MENU,
                                          limits(4'000'000'000ull, std::chrono::seconds(240))),
               StopReason::OutputMatched, "flash test");
        report.figure("download (sb), upload (rb), flash test", peak(*b), "bytes", "of 4096");
    }
}
