// One command on one board, from opening the port to the result line, and
// the summary over all boards.
#pragma once

#include "bootloader.hpp"
#include "display.hpp"
#include "image.hpp"
#include "expect.hpp"

#include <atomic>
#include <string>
#include <vector>

namespace kestrel::load {

enum class Command { Flash, Dump, Run, Version };

struct Job {
    Command command = Command::Version;
    std::string file; // flash: the input; dump: the output
    Image image;
    bool verify = false;
    bool run = false;
    double run_for = 0; // 0: until interrupted
    runner::Expectations expect; // run: what ends it, with which status
    int wait = 30;
    unsigned baud = 115200; // of the port, for the line's limit in the figures
    bool quiet = false;
    const std::atomic<bool> *interrupted = nullptr;
};

// With several boards each dump gets the port's name: image.bin -> image-ttyUSB0.bin.
std::string dump_path(const std::string &file, const std::string &port, bool several);
// Whether a dump can be written to `path`: status 2 with the system's reason if not.
Outcome check_output(const std::string &path);

Outcome run_job(const Job &job, const std::string &port, std::size_t index, Display &display);

// Prints what went wrong (and, for several boards, a table); the exit status.
int summarize(const std::vector<std::string> &ports, const std::vector<Outcome> &outcomes, Display &display);

} // namespace kestrel::load
