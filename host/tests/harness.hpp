// Test helpers shared by the test files and the benchmarks: where the built
// firmware is, temporary files, boards booted to a known point, peer
// processes (lrzsz) on a socketpair, and small ARM images assembled at test
// time.
#pragma once

#include "bl_config.h"
#include "board.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::test {

using board::Board;
using board::BoardOptions;
using board::CallResult;
using board::Images;
using board::Limits;
using board::Machine;
using board::MemoryMap;
using board::RunResult;
using board::StopReason;

inline constexpr char PROMPT[] = "Hit ENTER key to stop autoboot...\r\n\n";
inline constexpr char RUNNING_APP[] = "Running Application Program\r\n";
inline constexpr char APP_GREETING[] = "Kestrel sample application\r\n";

// Path of a file of the firmware build (KESTREL_FIRMWARE_DIR), e.g. "kestrel.elf".
std::string firmware_file(const std::string &name);
// Throws std::runtime_error when the file is missing: build the firmware first.
std::string require_firmware_file(const std::string &name);

// An instruction budget with a generous wall-clock backstop.
Limits limits(std::uint64_t instructions, std::chrono::seconds wall = std::chrono::seconds(120));

// A directory removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Whole contents of a file, as text or as bytes; empty when it cannot be read.
std::string read_file(const std::string &path);
std::vector<std::uint8_t> read_bytes(const std::string &path);
// Writes `bytes` to `path`, replacing what was there.
void write_file(const std::string &path, const std::vector<std::uint8_t> &bytes);
// Whether `part` appears in `text`.
inline bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
// A document's lines: the fenced block after `heading` in `document` (a
// path from the top of the clone) that begins with `fence`; empty when
// there is none.
std::string doc_block(const std::string &document, const std::string &heading, const std::string &fence);

// A board with kestrel.elf programmed and, when `with_app`, the sample
// application, reset with the options' cause; nothing has run yet.
std::unique_ptr<Board> make_board(BoardOptions options = {}, bool with_app = true);

// Boots `board` to the start of main (start-up done, nothing of main run).
void boot_to_main(Board &board, std::uint64_t budget = 5'000'000);
// Boots `board` until the autoboot prompt has been sent in full.
void boot_to_prompt(Board &board, std::uint64_t budget = 20'000'000);

// Fixture: the firmware on a board, booted to the autoboot prompt, or to the
// start of main when stop_at_main() says so (line fast unless options()
// says otherwise).
class BootedBoard : public ::testing::Test {
protected:
    void SetUp() override;
    virtual BoardOptions options() const;
    virtual bool with_app() const { return true; }
    virtual bool stop_at_main() const { return false; }
    Board &board() { return *board_; }
    std::unique_ptr<Board> board_;
};

// In a child just forked: runs argv[0] (searched in PATH when it has no '/')
// with `argv`; exits with status 127 when it cannot be started.
[[noreturn]] void exec_child(const std::vector<std::string> &argv);

// A process on one end of a socketpair, e.g. `sb --ymodem FILE`, its stdin and
// stdout on the socket, its stderr into a file of the test's directory.
class Peer {
public:
    // Starts argv[0] (searched in PATH) in `cwd`; the board gets the other end
    // through its file-descriptor backend (attach_to).
    Peer(const std::vector<std::string> &argv, const std::string &cwd);
    ~Peer(); // kills a peer still running
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Hands the board's end of the socketpair to `board` as its serial backend.
    void attach_to(Board &board);
    // The board's end of the socketpair as a backend, e.g. for a relay to wrap.
    std::unique_ptr<board::SerialBackend> line();
    // The board's end of the socketpair as a descriptor the caller then owns.
    int take_line_fd();
    // Exit status once it has ended, else nullopt (does not block).
    std::optional<int> poll();
    // Waits up to `timeout` of wall time; exit status, or nullopt on timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Waits up to `timeout` of wall time until the peer is blocked reading
    // its end of the line, so that it meets the board's next byte at once
    // however long it took to start (a sender late for a receiver's "C"
    // finds several queued and sends its header once for each). True also
    // where /proc does not tell; false when it ended or the wait ran out.
    bool wait_reading(std::chrono::milliseconds timeout);
    pid_t pid() const { return pid_; }
    std::string stderr_text() const;

private:
    pid_t pid_ = -1;
    int board_fd_ = -1;
    std::string stderr_path_;
    std::optional<int> status_;
};

// Polls of the board's receiver during which no byte may move either way
// before a transfer counts as stuck: three YMODEM byte timeouts.
inline constexpr std::uint64_t TRANSFER_SILENCE_POLLS = 3ull * BYTE_TIMEOUT;

// Runs `board` until `want` has appeared in its output from `from` on, with a
// peer process on the line. Fails fast, counted in receiver polls: when no
// byte has moved either way for `silence` polls, or `silence` polls after the
// peer ended. The RunResult's message says which.
RunResult run_transfer(Board &board, Peer &peer, const std::string &want, std::size_t from,
                       std::uint64_t silence = TRANSFER_SILENCE_POLLS, Limits backstop = {});

// Assembles ARM source (GNU as syntax) linked at `base` into a raw image, with
// the cross toolchain, in a temporary directory. Throws on assembler errors.
std::vector<std::uint8_t> assemble(const std::string &source, std::uint32_t base = 0);
// As assemble(), but keeps the ELF file (with symbols) at `elf_path`.
void assemble_elf(const std::string &source, const std::string &elf_path, std::uint32_t base = 0);
// A board, reset, whose flash holds `source` assembled at 0 (symbols included).
std::unique_ptr<Board> board_with(const std::string &source, BoardOptions options = {});

// Lets gtest print run results in assertion messages.
void PrintTo(const RunResult &r, std::ostream *os);

} // namespace kestrel::test

namespace kestrel::board {
inline void PrintTo(const RunResult &r, std::ostream *os) { *os << r; }
inline void PrintTo(StopReason r, std::ostream *os) { *os << r; }
} // namespace kestrel::board
