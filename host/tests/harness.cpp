// Shared test helpers.
#include "harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef KESTREL_FIRMWARE_DIR
#error "KESTREL_FIRMWARE_DIR must name the firmware build directory"
#endif

namespace kestrel::test {

// Gives tests their boards, peer processes and small assembled programs. make_board loads images
// and resets, then boot_to_main or boot_to_prompt runs the board to a known point; BootedBoard
// does both in SetUp. Peer forks a program with one end of a socket pair as its stdin and stdout,
// hands the other end to the board's line, and run_transfer runs the board while watching both
// sides. The assemble functions call the ARM tools in a TempDir that vanishes when they return.
// Setup failures are mostly thrown as exceptions carrying the cause.
std::string firmware_file(const std::string &name) { return std::string(KESTREL_FIRMWARE_DIR) + "/" + name; }

std::string require_firmware_file(const std::string &name)
{
    const std::string path = firmware_file(name);
    // Checked up front so that a missing build is reported with the command that makes it.
    if (access(path.c_str(), R_OK) != 0)
        throw std::runtime_error(path + ": " + std::strerror(errno) + " (build the firmware first: ./kestrel build)");
    return path;
}

Limits limits(std::uint64_t instructions, std::chrono::seconds wall)
{
    Limits l;
    l.instructions = instructions;
    l.wall = wall;
    return l;
}

// ---------------------------------------------------------------- TempDir

TempDir::TempDir()
{
    const char *tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable string and holds
    // the real path afterwards. A TMPDIR that is set but empty counts as unset.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrel-test-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = templ;
}

TempDir::~TempDir()
{
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, so a caller that must tell the two apart
// has to check for the file itself.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::vector<std::uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Returns the first block opened by `fence` after `heading`, with its last newline, or an empty
// string when heading, fence or closing line is not found; npos passes from one search to the
// next. With fence "```sh" at 0 and "code" as the block, end is 10 and substr(6, 5) yields
// "code\n".
std::string doc_block(const std::string &document, const std::string &heading, const std::string &fence)
{
    const std::string text = read_file(std::string(KESTREL_SOURCE_DIR) + "/" + document);
    const std::size_t section = text.find(heading);
    const std::size_t begin = section == std::string::npos ? section : text.find(fence + "\n", section);
    const std::size_t end = begin == std::string::npos ? begin : text.find("\n```\n", begin);
    if (end == std::string::npos)
        return "";
    return text.substr(begin + fence.size() + 1, end - begin - fence.size());
}

// ---------------------------------------------------------------- boards

std::unique_ptr<Board> make_board(BoardOptions options, bool with_app)
{
    auto b = std::make_unique<Board>(std::move(options));
    b->images().load_firmware(require_firmware_file("kestrel.elf"));
    if (with_app)
        b->images().load_app(require_firmware_file("sample-app.bin"));
    // The reset follows the loads, so callers receive a reset board with its images in place and
    // run it themselves.
    b->machine().reset();
    return b;
}

void boot_to_main(Board &board, std::uint64_t budget)
{
    const RunResult r = board.machine().run_until_pc(board.images().address_of("main"), limits(budget));
    // Any other stop, such as a spent budget, is thrown, so a caller that gets control back can
    // rely on the board being at main.
    if (r.reason != StopReason::PcReached) {
        std::ostringstream o;
        o << "boot to main: " << r;
        throw std::runtime_error(o.str());
    }
}

void boot_to_prompt(Board &board, std::uint64_t budget)
{
    const RunResult r = board.line().run_until_output(PROMPT, limits(budget), 0);
    if (r.reason != StopReason::OutputMatched) {
        std::ostringstream o;
        o << "boot to the prompt: " << r << "; output so far: \"" << board.line().output() << "\"";
        throw std::runtime_error(o.str());
    }
}

BoardOptions BootedBoard::options() const
{
    BoardOptions o;
    o.line = board::LineMode::Fast;
    return o;
}

// An exception from loading or booting leaves SetUp, so a test body does not start on a board that
// never reached its starting point.
void BootedBoard::SetUp()
{
    board_ = make_board(options(), with_app());
    if (stop_at_main())
        boot_to_main(*board_);
    else
        boot_to_prompt(*board_);
}

// ---------------------------------------------------------------- Peer

void exec_child(const std::vector<std::string> &argv)
{
    // The pointers refer to the strings in argv, which must hold at least the program name. execvp
    // returns only on failure; _exit then ends the child without running exit handlers or flushing
    // stdio buffers copied from the parent, and 127 is the shell's status for a command not found.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

Peer::Peer(const std::vector<std::string> &argv, const std::string &cwd)
{
    int sv[2];
    // Close-on-exec keeps the two original descriptors out of the started program; the copies dup2
    // makes on stdin and stdout do not inherit the flag and stay open.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
    // The descriptor number tells apart peers that one process holds at the same time, and the pid
    // those of parallel test processes.
    stderr_path_ = cwd + "/peer-" + std::to_string(getpid()) + "-" + std::to_string(sv[0]) + ".stderr";
    pid_ = fork();
    if (pid_ < 0) {
        // Saved first because close may overwrite errno.
        const int e = errno;
        close(sv[0]);
        close(sv[1]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(e));
    }
    if (pid_ == 0) {
        dup2(sv[1], STDIN_FILENO);
        dup2(sv[1], STDOUT_FILENO);
        // Opened before chdir, so a relative `cwd` names the same file here and in stderr_text,
        // which reads it from the parent.
        const int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0)
            dup2(err, STDERR_FILENO);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        exec_child(argv);
    }
    // While the parent held this end too, the board's side would see no end of file when the peer
    // exits.
    close(sv[1]);
    board_fd_ = sv[0];
}

Peer::~Peer()
{
    // Once status_ is set the child has been reaped and its pid may belong to another process, so
    // it must not be signalled. Otherwise the waitpid after the kill keeps a zombie from staying
    // behind.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (board_fd_ >= 0)
        close(board_fd_);
}

void Peer::attach_to(Board &board) { board.line().attach(line()); }

std::unique_ptr<board::SerialBackend> Peer::line()
{
    const int fd = take_line_fd();
    return std::make_unique<board::FdSerial>(fd, fd, true); // the backend owns it now
}

// Passes ownership of the descriptor to the caller, once: the -1 makes a second call throw and
// keeps the destructor from closing it.
int Peer::take_line_fd()
{
    if (board_fd_ < 0)
        throw std::logic_error("the peer's line is attached already");
    const int fd = board_fd_;
    board_fd_ = -1;
    return fd;
}

std::optional<int> Peer::poll()
{
    // A child can be reaped only once, so its status is kept and later calls answer from it. Death
    // by a signal is reported as the shell does, 128 plus the signal number: 137 for SIGKILL.
    if (status_)
        return status_;
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_)
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
}

// True means the peer is blocked reading its input, or that the kernel does not say; false means
// it ended or the time ran out.
bool Peer::wait_reading(std::chrono::milliseconds timeout)
{
    // /proc/PID/syscall names the call a blocked process is in, its number
    // and arguments first: read(0, ...) is the line (its standard input).
    const std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
    // The trailing space ends the first argument, so only descriptor 0 matches. Where read is call
    // number 0, as on x86-64, the prefix is "0 0x0 ".
    const std::string reading = std::to_string(SYS_read) + " 0x0 ";
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!poll()) {
        std::ifstream in(path);
        std::string call;
        if (!std::getline(in, call) || call.empty())
            return true; // a kernel that does not tell: go on as without the wait
        if (call.compare(0, reading.size(), reading) == 0)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Running out of time gives nullopt and leaves the peer running; the destructor kills it if nobody
// waits again.
std::optional<int> Peer::wait(std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!poll()) {
        if (std::chrono::steady_clock::now() >= until)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

std::string Peer::stderr_text() const
{
    std::ifstream in(stderr_path_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the board in slices until `want` appears or it stops for a reason other than its budget.
// `silence` counts the board's reads of the serial flags, not time, so a slow host does not cut a
// transfer short. A board that stops polling never reaches that limit, and the backstop ends the
// run.
RunResult run_transfer(Board &board, Peer &peer, const std::string &want, std::size_t from,
                       std::uint64_t silence, Limits backstop)
{
    constexpr std::uint64_t SLICE = 20'000'000; // instructions between looks at the line
    constexpr std::uint32_t rd = 0xFFF7E434u;   // SCI1 RD: each read takes a byte
    const auto wall_end = std::chrono::steady_clock::now() + backstop.wall;
    std::uint64_t ran = 0;
    // Bytes sent plus reads of the receive register: a change in the sum means traffic in either
    // direction.
    std::uint64_t moved = board.line().output().size() + board.memory().accesses(rd).reads;
    std::uint64_t moved_at = board.sci().flag_reads();
    std::optional<std::uint64_t> ended_at;
    for (;;) {
        RunResult r = board.line().run_until_output(want, limits(SLICE, std::chrono::seconds(60)), from);
        ran += r.instructions;
        // The caller sees the total over the slices, not the last one alone.
        r.instructions = ran;
        if (r.reason != StopReason::Budget)
            return r;
        const std::uint64_t polls = board.sci().flag_reads();
        const std::uint64_t now_moved = board.line().output().size() + board.memory().accesses(rd).reads;
        if (now_moved != moved) {
            moved = now_moved;
            moved_at = polls;
        }
        // Only the first sighting is kept. The peer's end does not stop the run at once, because
        // bytes it wrote before exiting may still be waiting for the board.
        if (!ended_at && peer.poll())
            ended_at = polls;
        std::string why;
        // With silence 1000 and the last movement seen at poll 5000, a slice ending at poll 6001
        // gives up. The limits are looked at only between slices, so a run can overshoot: a
        // backstop of 50 million instructions takes effect after the third full slice, at 60
        // million.
        if (polls - moved_at > silence)
            why = "no byte on the line for " + std::to_string(polls - moved_at) + " polls";
        else if (ended_at && polls - *ended_at > silence)
            why = "the peer ended " + std::to_string(polls - *ended_at) + " polls ago";
        else if (ran >= backstop.instructions || std::chrono::steady_clock::now() >= wall_end)
            why = "backstop reached";
        if (!why.empty()) {
            // The stop reason stays Budget; the message tells which limit was hit.
            r.message = why + " without the text";
            return r;
        }
    }
}

// ---------------------------------------------------------------- assembling

namespace {
// Both output streams go to `log`, overwritten by each command, so that a failure can be thrown
// with what the tool printed.
void run_tool(const std::string &command, const std::string &log)
{
    const std::string full = command + " >" + log + " 2>&1";
    const int rc = std::system(full.c_str());
    if (rc != 0) {
        std::ifstream in(log);
        throw std::runtime_error(command + " failed:\n" +
                                 std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
}
} // namespace

void assemble_elf(const std::string &source, const std::string &elf_path, std::uint32_t base)
{
    TempDir dir;
    const std::string s = dir.file("image.s"), o = dir.file("image.o"), log = dir.file("log");
    {
        // The inner block closes the stream, so the source is on disk before the assembler opens
        // it. _start stands right before `source`, making its first instruction the entry point.
        std::ofstream out(s);
        out << ".syntax unified\n.arm\n.text\n.global _start\n_start:\n" << source << "\n";
    }
    char addr[16];
    // Ten characters and the terminator, as in 0x08001000, fit the buffer; -Ttext then links the
    // code to run at that address.
    std::snprintf(addr, sizeof addr, "0x%08X", base);
    run_tool("arm-none-eabi-as -mcpu=cortex-r5 -mfpu=vfpv3-d16 -o " + o + " " + s, log);
    run_tool(std::string("arm-none-eabi-ld -Ttext=") + addr + " -o " + elf_path + " " + o, log);
}

// objcopy drops the ELF headers and leaves the raw image. It is read before `dir` goes out of
// scope and deletes it.
std::vector<std::uint8_t> assemble(const std::string &source, std::uint32_t base)
{
    TempDir dir;
    const std::string elf = dir.file("image.elf"), bin = dir.file("image.bin");
    assemble_elf(source, elf, base);
    run_tool("arm-none-eabi-objcopy -O binary " + elf + " " + bin, dir.file("log"));
    return read_bytes(bin);
}

// Loads the assembled program in place of the firmware, with no application. The ELF exists only
// as long as `dir`, so the load must happen in this function.
std::unique_ptr<Board> board_with(const std::string &source, BoardOptions options)
{
    TempDir dir;
    assemble_elf(source, dir.file("t.elf"));
    auto b = std::make_unique<Board>(std::move(options));
    b->images().load_firmware(dir.file("t.elf"));
    b->machine().reset();
    return b;
}

void PrintTo(const RunResult &r, std::ostream *os) { *os << r; }

} // namespace kestrel::test
