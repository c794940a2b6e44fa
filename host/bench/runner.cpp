// The runner's cost: the sample application from power-on through the
// autoboot window to its greeting, as a run with a result, beside a plain
// board run over the same instructions, paced (the program's default) and
// unpaced; and the console example's scenario (typed commands, the button,
// an LED). Wall times of the whole kestrel-board process.
#include "bench.hpp"

#include "harness.hpp"
#include "program.hpp"

#include <chrono>
#include <regex>
#include <stdexcept>

using namespace kestrel;
using namespace kestrel::test;

namespace {

struct Timed {
    double seconds;
    std::string err;
};

Timed board_process(std::vector<std::string> args, const std::string &app = "sample-app.elf")
{
    args.insert(args.begin(), {"--firmware", require_firmware_file("kestrel.elf"), "--app", require_firmware_file(app)});
    const auto t0 = std::chrono::steady_clock::now();
    Program p(KESTREL_BOARD_EXE, args);
    p.close_stdin();
    if (!p.wait(std::chrono::seconds(120)))
        throw std::runtime_error("kestrel-board did not end");
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), p.err};
}

// The best of a few runs.
Timed best(const std::vector<std::string> &args, int runs = 5, const std::string &app = "sample-app.elf")
{
    Timed b = board_process(args, app);
    for (int i = 1; i < runs; ++i) {
        Timed t = board_process(args, app);
        if (t.seconds < b.seconds)
            b = t;
    }
    return b;
}

} // namespace

KESTREL_BENCH(runner, "Runner: the sample application to its greeting, through the autoboot window")
{
    const std::regex figures("\\(([0-9.]+) s emulated, ([0-9]+) instructions\\)");
    const Timed r = best({"--expect", "Kestrel sample application"});
    std::smatch m;
    if (!std::regex_search(r.err, m, figures))
        throw std::runtime_error("no figures in: " + r.err);
    const std::string instructions = m[2];
    report.figure("run with a result (--expect), wall", r.seconds * 1000, "ms",
                  "best of 5; " + std::string(m[1]) + " s emulated, " + instructions + " instructions");
    const Timed unpaced = best({"--idle-ratio", "0", "--max-instructions", instructions});
    report.figure("plain board, unpaced, same instructions, wall", unpaced.seconds * 1000, "ms", "best of 5");
    const Timed paced = best({"--max-instructions", instructions}, 1);
    report.figure("plain board, default pacing, same instructions, wall", paced.seconds, "s",
                  "the autoboot window waits for a person");
    const Timed console =
        best({"--scenario", std::string(KESTREL_SOURCE_DIR) + "/app/examples/console/console.scenario"}, 5,
             "console-app.elf");
    std::smatch c;
    if (!std::regex_search(console.err, c, figures))
        throw std::runtime_error("no figures in: " + console.err);
    report.figure("the console example's scenario (20 steps), wall", console.seconds * 1000, "ms",
                  "best of 5; " + std::string(c[1]) + " s emulated, " + std::string(c[2]) + " instructions");
}
