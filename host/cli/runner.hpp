// kestrel-board as a runner: waits for the expected texts in the firmware's
// output, or a fail text, within a time limit in emulated seconds, and ends
// with an exit status CI can trust. Also the output copy (--output) and the
// semihosting writes, which go where the line's output goes.
#pragma once

#include "board.hpp"
#include "expect.hpp"
#include "semihosting.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrel::cli {

struct Settings;

class Runner {
public:
    // Throws std::runtime_error when --output cannot be written.
    Runner(const Settings &s, board::Board &board, std::function<void(const std::string &)> say);
    ~Runner();
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    // Whether the run waits for expectations (any of --expect, --expect-regex,
    // --fail, --timeout): then it ends with the runner's exit statuses.
    bool active() const { return active_; }
    // The line's backend when no --serial is given: output to stdout, no input,
    // so that nothing from outside changes the run.
    static std::unique_ptr<board::SerialBackend> output_only();
    // Bounds the run: the time limit, and the wall-clock backstop.
    void limit(board::Limits &limits) const;
    // The exit status for how the run ended, after the last words on stderr.
    int finish(const board::RunResult &r);

private:
    void seen(std::string_view bytes);
    bool decided();
    std::string emulated() const;

    const Settings &s_;
    board::Board &board_;
    std::function<void(const std::string &)> say_;
    bool active_;
    runner::Matcher matcher_;
    std::unique_ptr<board::Semihosting> semihosting_;
    std::FILE *output_ = nullptr;
    std::chrono::steady_clock::time_point started_;
    std::optional<std::uint32_t> halted_at_;
    std::optional<std::uint32_t> waits_at_; // in a WFI that nothing can end
    char last_byte_ = '\n'; // of the output seen // a branch to itself with interrupts masked
};

} // namespace kestrel::cli
