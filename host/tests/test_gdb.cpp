// The gdb server: gdb-multiarch sessions against kestrel-board (the
// bootloader and the sample application with their symbols, and the board's
// own stops as signals, the coverage of a session), then the protocol over a raw socket against a board
// in this process: malformed packets, interrupts, memory and registers.
#include "board_target.hpp"
#include "gdb_server.hpp"
#include "harness.hpp"
#include "program.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kestrel::test;
using namespace kestrel::gdb;

// ---------------------------------------------------------------- gdb-multiarch

// kestrel-board under --gdb on a free port, held at reset until gdb attaches.
class GdbBoard {
public:
    explicit GdbBoard(std::vector<std::string> args) : board_(with_gdb(std::move(args)))
    {
        if (!board_.stderr_until("\n", 30s) || board_.err.rfind("gdb: 127.0.0.1:", 0) != 0)
            throw std::runtime_error("no gdb port from the board: " + board_.err);
        port_ = std::stoi(board_.err.substr(std::string("gdb: 127.0.0.1:").size()));
    }
    // gdb-multiarch --batch on `elf` with `commands` after attaching; its output.
    std::string gdb(const std::string &elf, const std::vector<std::string> &commands)
    {
        std::vector<std::string> args = {"--batch", "-nx", "-ex", "set pagination off", "-ex", "set confirm off",
                                         "-ex", "set remotetimeout 30", "-ex",
                                         "target remote 127.0.0.1:" + std::to_string(port_)};
        for (const std::string &c : commands) {
            args.push_back("-ex");
            args.push_back(c);
        }
        args.push_back(elf);
        Program gdb("gdb-multiarch", args);
        gdb.close_stdin();
        const auto status = gdb.wait(120s); // backstop; killed at destruction
        EXPECT_TRUE(status.has_value()) << "gdb did not end: " << gdb.out << gdb.err;
        return gdb.out + gdb.err;
    }
    Program &board() { return board_; }

private:
    static std::vector<std::string> with_gdb(std::vector<std::string> args)
    {
        if (std::find(args.begin(), args.end(), "--line") == args.end())
            args.insert(args.end(), {"--line", "fast"});
        args.insert(args.end(), {"--gdb", "0", "--gdb-wait", "--idle-ratio", "0", "--max-instructions", "400000000"});
        return args;
    }

    Program board_;
    int port_ = 0;
};

// A run with a result under gdb: its breakpoint is reached (the time limit
// counts emulated time only), and once the steps are done gdb sees the
// program exit and the board ends with the runner's status.
TEST(Gdb, ARunWithAResultStopsAtABreakpointAndEndsWithItsStatus)
{
    GdbBoard b({"--firmware", require_firmware_file("kestrel.elf"), "--app", require_firmware_file("console-app.elf"), "--expect", "> ", "--send", "help\\r", "--expect",
                "commands:"});
    const std::string out = b.gdb(require_firmware_file("console-app.elf"),
                                  {"break main", "continue", "print 6 * 7", "continue"});
    EXPECT_TRUE(has(out, "Breakpoint 1, main () at")) << out;
    EXPECT_TRUE(has(out, "$1 = 42")) << out;
    EXPECT_TRUE(has(out, "exited normally")) << out;
    EXPECT_EQ(b.board().wait(30s), 0) << b.board().err;
    EXPECT_TRUE(has(b.board().err, "kestrel-board: passed: every expectation met")) << b.board().err;
    EXPECT_TRUE(has(b.board().out, "> help\r\ncommands:")) << b.board().out;
}

// A breakpoint and single steps leave the coverage as the run without gdb has
// it: the stepped instructions are counted once, like the others.
TEST(Gdb, ATracefileUnderGdbIsTheRunsOwn)
{
    const TempDir dir;
    auto args = [&](const std::string &file) {
        return std::vector<std::string>{"--firmware", require_firmware_file("kestrel.elf"), "--coverage", file,
                                        "--coverage-firmware", "--expect", "Main Menu"};
    };
    GdbBoard b(args(dir.file("gdb.info")));
    const std::string out =
        b.gdb(require_firmware_file("kestrel.elf"), {"break UpdaterUART", "continue", "next", "next", "continue"});
    EXPECT_TRUE(has(out, "Breakpoint 1, UpdaterUART () at")) << out;
    EXPECT_EQ(b.board().wait(30s), 0) << b.board().err;

    std::vector<std::string> plain = args(dir.file("plain.info"));
    plain.insert(plain.end(), {"--line", "fast", "--idle-ratio", "0", "--max-instructions", "400000000"}); // as GdbBoard's
    Program p(plain);
    p.close_stdin();
    EXPECT_EQ(p.wait(60s), 0) << p.err;
    const std::string traced = read_file(dir.file("gdb.info"));
    EXPECT_NE(traced.find("FNDA:1,_Z11UpdaterUARTv"), std::string::npos) << "the breakpoint's step counted";
    EXPECT_TRUE(traced == read_file(dir.file("plain.info")));
}

TEST(Gdb, DebugsTheBootloaderAndTheApplicationWithTheirSymbols)
{
    GdbBoard b({"--firmware", require_firmware_file("kestrel.elf"), "--app", require_firmware_file("sample-app.bin")});
    const std::string out = b.gdb(require_firmware_file("kestrel.elf"), {
        "print/x $pc",
        "break main",
        "continue",
        "print/x $sp",
        "print/x $cpsr & 0x1f",
        "print/x g_ulTransferAddress",
        "stepi",
        "print/x (unsigned)$pc - (unsigned)main",
        "add-symbol-file " + require_firmware_file("sample-app.elf"),
        "break app_entry",
        "continue",
        "print/x g_ulTransferAddress",
        "backtrace",
        "continue",
        "backtrace",
        "next",
        "set var g_ulTransferAddress = 0x1234",
        "print/x g_ulTransferAddress",
        "set {int}0x20020 = 0",
        "kill",
    });
    EXPECT_TRUE(has(out, "$1 = 0x0\n")) << out;                    // held at the reset vector
    EXPECT_TRUE(has(out, "Breakpoint 1, main () at")) << out;
    EXPECT_TRUE(has(out, "$2 = 0x8001000\n")) << out;              // the System stack's top
    EXPECT_TRUE(has(out, "$3 = 0x1f\n")) << out;                   // System mode
    EXPECT_TRUE(has(out, "$5 = 0x4\n")) << out;                    // one instruction further
    EXPECT_TRUE(has(out, "Breakpoint 2, app_entry () at")) << out;
    EXPECT_TRUE(has(out, "$6 = 0x20020\n")) << out;                // set by main before the call
    EXPECT_TRUE(has(out, "in main () at")) << out;                 // the caller, unwound
    // "break main" holds in the application's main too, which the start-up calls.
    EXPECT_TRUE(has(out, "Breakpoint 1.2, main () at")) << out;
    EXPECT_TRUE(has(out, "in app_entry () at")) << out;
    EXPECT_TRUE(has(out, "kestrel_console_write(\"Kestrel sample application\\r\\n\");")) << out; // its source
    EXPECT_TRUE(has(out, "$7 = 0x1234\n")) << out;                 // RAM written
    EXPECT_TRUE(has(out, "Cannot access memory at address 0x20020")) << out; // flash refused
    EXPECT_EQ(b.board().wait(30s), 0) << b.board().err;
    EXPECT_TRUE(has(b.board().out, "Running Application Program")) << b.board().out;
}

// The line of the application kit's wait for the transmitter (which the
// sample application's greeting goes through), from its source.
int transmitter_wait_line()
{
    std::string top = KESTREL_SCRIPT;
    top.erase(top.rfind('/'));
    std::ifstream in(top + "/app/include/kestrel_board.h");
    std::string line;
    for (int n = 1; std::getline(in, line); ++n)
        if (has(line, "KESTREL_SCI_TX_READY) == 0u"))
            return n;
    return 0;
}

std::size_t count(const std::string &text, const std::string &part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(Gdb, NextRunsALinesRangeOnTheBoardAndStepsOverTheCopyOfTheFlashCode)
{
    const int wait = transmitter_wait_line();
    ASSERT_GT(wait, 0);
    GdbBoard b({"--firmware", require_firmware_file("kestrel.elf"), "--app", require_firmware_file("sample-app.elf"),
                "--line", "paced"});
    const std::string out = b.gdb(require_firmware_file("kestrel.elf"), {
        "break main",
        "continue",
        "next",
        "backtrace",
        "add-symbol-file " + require_firmware_file("sample-app.elf"),
        "break kestrel_board.h:" + std::to_string(wait),
        // The third character: the second waits in the transmitter's buffer
        // while the first is on the line.
        "continue",
        "continue",
        "continue",
        "delete",
        "set debug remote 1",
        "next",
        "set debug remote 0",
        "kill",
    });
    // Held at the reset vector: the reset entry, not a function the linker dropped.
    EXPECT_TRUE(has(out, "resetEntry () at")) << out;
    EXPECT_FALSE(has(out, "get_software_Version")) << out;
    // main's first line copies the flash code: next ends on the line after it, in main.
    EXPECT_TRUE(has(out, "gioInit();")) << out;
    EXPECT_TRUE(has(out, "#0  main () at")) << out;
    EXPECT_FALSE(has(out, "memcpy")) << out;
    // The wait for the transmitter, about 1,400 passes of its loop, in a few
    // range steps rather than a round trip per instruction.
    EXPECT_TRUE(has(out, "KESTREL_SCI_TD) = (uint8_t)c;")) << out;
    EXPECT_TRUE(has(out, "$vCont;r")) << out;
    EXPECT_LT(count(out, "Sending packet: $vCont"), 40u) << out.substr(0, 20000);
    EXPECT_EQ(b.board().wait(30s), 0) << b.board().err;
}

// next over a line that writes to the console, in the application's main on
// the paced line: a call gdb steps over at full speed. Inlined, the wait for
// the transmitter ran one instruction a round trip (minutes for a greeting).
TEST(Gdb, NextOverAConsoleWriteInTheApplicationRunsAtFullSpeed)
{
    GdbBoard b({"--firmware", require_firmware_file("kestrel.elf"), "--app", require_firmware_file("sample-app.elf"),
                "--line", "paced"});
    const std::string out = b.gdb(require_firmware_file("kestrel.elf"), {
        "add-symbol-file " + require_firmware_file("sample-app.elf"),
        "break main",
        "continue", // the bootloader's main
        "continue", // the application's
        "set debug remote 1",
        "next",
        "set debug remote 0",
        "kill",
    });
    EXPECT_TRUE(has(out, "Breakpoint 1.2, main () at")) << out;
    EXPECT_TRUE(has(out, "return 0;")) << out; // the line after the greeting
    EXPECT_LT(count(out, "Sending packet: $vCont"), 40u) << out.substr(0, 20000);
    EXPECT_EQ(b.board().wait(30s), 0) << b.board().err;
    EXPECT_TRUE(has(b.board().out, "Kestrel sample application")) << b.board().out;
}

struct BoardStopCase {
    const char *name;
    const char *body; // assembled at 0x20, behind a vector table
    std::vector<std::string> args;
    const char *signal;
    const char *message;
    const char *frame; // where gdb shows the stop, or nullptr
};

const BoardStopCase BOARD_STOPS[] = {
    {"unclaimed read", "ldr r0, =0x20000000\n ldr r1, [r0]\n b .\n .ltorg", {}, "SIGSEGV",
     "unclaimed read of 4 bytes at 0x20000000", "0x00000024 in start ()"},
    {"flash write", "mov r0, #0x1000\n str r0, [r0]\n b .", {}, "SIGBUS",
     "flash changes only through the flash controller", "0x00000024 in start ()"},
    // An erase of 0x00020000 started through the flash controller's registers.
    {"power cut", R"(
    ldr r0, =0xFFF87000
    mov r1, #5
    str r1, [r0, #0x288]
    mov r1, #6
    str r1, [r0, #0x20C]
    ldr r1, =0x20000
    str r1, [r0, #0x110]
    mov r1, #0x15
    str r1, [r0, #0x2B4]
    b .
    .ltorg)",
     {"--power-cut-at", "1"}, "SIGPWR", "power cut at the start of the flash erase at 0x00020000", nullptr},
};

void PrintTo(const BoardStopCase &c, std::ostream *os) { *os << c.name; }

class GdbBoardStop : public ::testing::TestWithParam<BoardStopCase> {};

TEST_P(GdbBoardStop, ShowsAsASignalAndTheBoardStaysAttachable)
{
    TempDir dir;
    assemble_elf(std::string(" b start\n b .\n b .\n b .\n b .\n b .\n b .\n b .\nstart:\n") + GetParam().body,
                 dir.file("t.elf"));
    std::vector<std::string> args = {"--firmware", dir.file("t.elf")};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    GdbBoard b(args);
    const std::string out = b.gdb(dir.file("t.elf"), {"continue", "print/x $r0", "continue", "detach"});
    const std::string received = std::string("Program received signal ") + GetParam().signal;
    EXPECT_TRUE(has(out, received)) << out;
    EXPECT_NE(out.find(received, out.find(received) + 1), std::string::npos) << "the stop again: " << out;
    EXPECT_TRUE(has(out, "kestrel-board: ")) << out;
    EXPECT_TRUE(has(out, GetParam().message)) << out;
    if (GetParam().frame) {
        EXPECT_TRUE(has(out, GetParam().frame)) << out; // at the instruction that made the access
    }
    EXPECT_TRUE(has(out, "$1 = 0x")) << out;            // registers still readable
    // Detached after the stop, the board ends as without gdb.
    EXPECT_EQ(b.board().wait(30s), 1) << b.board().err;
    EXPECT_TRUE(has(b.board().err, GetParam().message)) << b.board().err;
}

INSTANTIATE_TEST_SUITE_P(Stops, GdbBoardStop, ::testing::ValuesIn(BOARD_STOPS),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             for (char &c : n)
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return n;
                         });

// ---------------------------------------------------------------- raw protocol

// The sample application's board under a server in a thread, and a client
// socket on it.
class GdbProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        BoardOptions o;
        o.line = kestrel::board::LineMode::Fast;
        board_ = make_board(o);
        // Polling loops are fast-forwarded: a run waits for the interrupt in
        // far more instructions than it takes wall time.
        target_ = std::make_unique<BoardTarget>(*board_, limits(1'000'000'000'000));
        server_ = std::make_unique<GdbServer>(*target_, 0);
        thread_ = std::thread([this] { end_ = server_->run(true); });
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server_->port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    void TearDown() override
    {
        server_->request_quit();
        thread_.join();
        close(fd_);
    }

    void send_raw(const std::string &bytes)
    {
        ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // The next reply's payload (acknowledgements before it go to acks_), or
    // "<timeout>" after 30 s.
    std::string reply()
    {
        for (;;) {
            const auto start = in_.find('$');
            const auto hash = in_.find('#', start == std::string::npos ? 0 : start);
            if (start != std::string::npos && hash != std::string::npos && in_.size() >= hash + 3) {
                acks_ += in_.substr(0, start);
                const std::string payload = in_.substr(start + 1, hash - start - 1);
                in_.erase(0, hash + 3);
                return payload;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 30'000) <= 0)
                return "<timeout>";
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return "<closed>";
            in_.append(buf, static_cast<std::size_t>(n));
        }
    }
    std::string ask(const std::string &payload)
    {
        send_raw(frame(payload));
        return reply();
    }

    std::unique_ptr<Board> board_;
    std::unique_ptr<BoardTarget> target_;
    std::unique_ptr<GdbServer> server_;
    std::thread thread_;
    StopInfo end_{Stop::Fault, {}};
    int fd_ = -1;
    std::string in_, acks_;
};

TEST_F(GdbProtocol, MalformedAndOversizedPacketsGetErrorRepliesAndTheServerGoesOn)
{
    struct Case {
        std::string sent; // framed unless it starts with '$'
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"", "E01"},
        {"m", "E01"},
        {"mzz,4", "E01"},
        {"m8000000", "E01"},
        {"m8000000,ffffffff", "E01"},
        {"m123456789,4", "E01"},
        {"m20000000,4", "E0e"}, // no memory there
        {"mfff7e400,4", "E0e"}, // registers are not read: reading changes them
        {"M8000000,4:zz", "E01"},
        {"M8000000,2:0011223344", "E01"},
        {"M8000000,4", "E01"},
        {"G00", "E01"},
        {"p", "E01"},
        {"p22", "E01"},
        {"P0=12", "E01"},
        {"P0", "E01"},
        {"Z0", "E01"},
        {"Z0,,4", "E01"},
        {"Z0,zz,4", "E01"},
        {"Z2,1000,4", ""}, // watchpoints: not offered
        {"c1g", "E01"},
        {"Cxx", "E01"},
        {"qXfer:features:read:target.xml:zz", "E01"},
        {"qXfer:features:read:other.xml:0,10", "E00"},
        {"qXfer:features:read:target.xml", "E01"},
        {"vCont;", "E01"},
        {"vCont;x", "E01"},
        {"vCont;c1", "E01"},
        {"vCont;Szz", "E01"},
        {"vCont;r20020", "E01"},
        {"vCont;rzz,20024", "E01"},
        {"vCont;r0,123456789", "E01"},
        {"Xyz", ""}, // unknown: the empty reply
        {"$" + std::string(3 * kestrel::gdb::MAX_PAYLOAD, 'm') + "#00", "E01"},
    };
    send_raw("junk outside a packet");
    for (const Case &c : cases) {
        send_raw(c.sent.rfind('$', 0) == 0 ? c.sent : frame(c.sent));
        EXPECT_EQ(reply(), c.reply) << "sent " << c.sent.substr(0, 40);
    }
    // A bad checksum is refused with '-' and no reply.
    acks_.clear();
    send_raw("$g#00");
    EXPECT_EQ(ask("?"), "S05");
    EXPECT_NE(acks_.find('-'), std::string::npos) << acks_;
    EXPECT_EQ(ask("qAttached"), "1");
}

TEST_F(GdbProtocol, InterruptStopsARunningBoardAndBreakpointsStopAtTheirAddress)
{
    EXPECT_EQ(ask("QStartNoAckMode"), "OK");
    send_raw(frame("c"));
    std::this_thread::sleep_for(200ms);
    send_raw("\x03");
    EXPECT_EQ(reply(), "S02");
    const std::uint32_t entry = kestrel::board::Images::APP_START;
    EXPECT_EQ(ask("Z0,20020,4"), "OK");
    board_->machine().reset(); // from the reset vector again, autoboot enters the application
    EXPECT_EQ(ask("c"), "S05");
    EXPECT_EQ(ask("pf"), to_hex_le(entry, 4));
    EXPECT_EQ(ask("z0,20020,4"), "OK");
    EXPECT_EQ(ask("s"), "S05");
    const std::string pc = ask("pf");
    EXPECT_NE(pc, to_hex_le(entry, 4));
    // An interrupt between two runs (gdb steps by short runs) stops the next
    // one before it starts.
    send_raw("\x03");
    EXPECT_EQ(ask("c"), "S02");
    EXPECT_EQ(ask("pf"), pc);
    EXPECT_EQ(ask("D"), "OK");
    // Detached: the board runs on until the session is told to end.
    std::this_thread::sleep_for(100ms);
    server_->request_quit();
    thread_.join();
    EXPECT_EQ(end_.stop, Stop::Quit);
    thread_ = std::thread([] {});
}

TEST_F(GdbProtocol, VContContinuesStepsAndStepsRanges)
{
    EXPECT_EQ(ask("vCont?"), "vCont;c;C;s;S;r");
    EXPECT_TRUE(has(ask("qSupported:multiprocess+"), ";vContSupported+")); // gdb then steps by s and r
    EXPECT_EQ(ask("Z0,20020,4"), "OK");
    board_->machine().reset();
    EXPECT_EQ(ask("vCont;c:-1"), "S05"); // the thread, when given, is the only one
    EXPECT_EQ(ask("pf"), to_hex_le(0x20020, 4));
    EXPECT_EQ(ask("z0,20020,4"), "OK");
    EXPECT_EQ(ask("vCont;s:1;c"), "S05"); // the first action applies
    const std::uint32_t entry = board_->cpu().pc(); // the vector table's branch was taken
    EXPECT_NE(entry, 0x20024u);
    EXPECT_EQ(ask("pf"), to_hex_le(entry, 4));
    // The application's first instructions run straight on.
    char range[64];
    std::snprintf(range, sizeof range, "vCont;r%x,%x", entry, entry + 8);
    EXPECT_EQ(ask(range), "S05");
    EXPECT_EQ(ask("pf"), to_hex_le(entry + 8, 4));
}

TEST_F(GdbProtocol, MemoryRegistersAndTheTargetDescription)
{
    // RAM is written and read back; flash is refused and stays as it is.
    EXPECT_EQ(ask("M8010000,4:11223344"), "OK");
    EXPECT_EQ(ask("m8010000,4"), "11223344");
    const std::string flash = ask("m20020,4");
    EXPECT_EQ(ask("M20020,4:00000000"), "E0e");
    EXPECT_EQ(ask("m20020,4"), flash);

    // Registers: 16 core, CPSR, 16 doubles, FPSCR; G writes back what g read.
    const std::string regs = ask("g");
    ASSERT_EQ(regs.size(), 2u * (17 * 4 + 16 * 8 + 4));
    EXPECT_EQ(regs.substr(16 * 8, 8), to_hex_le(0x1D3, 4)); // CPSR at reset
    EXPECT_EQ(ask("P1=78563412"), "OK");
    EXPECT_EQ(board_->cpu().reg(1), 0x12345678u);
    EXPECT_EQ(ask("P11=0000000000f03f00"), "OK"); // d0
    EXPECT_EQ(board_->cpu().vfp_d(0), 0x003FF00000000000ull);
    EXPECT_EQ(ask("G" + regs), "OK");
    EXPECT_EQ(ask("g"), regs);

    // The description, read in small pieces as gdb may.
    std::string xml;
    for (std::size_t offset = 0;;) {
        char args[64];
        std::snprintf(args, sizeof args, "qXfer:features:read:target.xml:%zx,40", offset);
        const std::string r = ask(args);
        ASSERT_FALSE(r.empty());
        xml += r.substr(1);
        offset += r.size() - 1;
        if (r[0] == 'l')
            break;
        ASSERT_EQ(r[0], 'm');
    }
    EXPECT_EQ(xml, GdbServer::target_xml());
    EXPECT_TRUE(has(xml, "<reg name=\"cpsr\" bitsize=\"32\" regnum=\"16\"")) << xml;
    EXPECT_TRUE(has(xml, "org.gnu.gdb.arm.vfp")) << xml;
}

} // namespace
