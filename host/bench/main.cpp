// kestrel-bench: runs the registered benchmarks and prints their figures.
//   kestrel-bench            every benchmark
//   kestrel-bench ID...      those whose id contains one of the words
//   kestrel-bench --list     the ids and titles
#include "bench.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

namespace kestrel::bench {

// The vector is a function-local static, so it is built on the first call. Registrar constructors
// in other files run before main in no fixed order between files, and whichever comes first still
// finds a live vector.
std::vector<Benchmark> &registry()
{
    static std::vector<Benchmark> benchmarks;
    return benchmarks;
}

void Report::figure(const std::string &name, double value, const std::string &unit, const std::string &note)
{
    char num[64];
    // Whole numbers and values from 100 up print without decimals, the rest with three significant
    // digits: 35456 gives "35456", 123.4 gives "123", 0.12345 gives "0.123".
    if (std::fabs(value) >= 100.0 || (std::fabs(value - std::round(value)) < 1e-9 && std::fabs(value) < 1e15))
        std::snprintf(num, sizeof num, "%.0f", value);
    else
        std::snprintf(num, sizeof num, "%.3g", value);
    std::printf("  %-58s %12s %-10s%s%s\n", (name + ":").c_str(), num, unit.c_str(), note.empty() ? "" : "  ",
                note.c_str());
    // Flushed per line so that a figure shows at once, even through a pipe, while a long benchmark
    // goes on.
    std::fflush(stdout);
}

void Report::text(const std::string &name, const std::string &value)
{
    std::printf("  %-58s %s\n", (name + ":").c_str(), value.c_str());
    std::fflush(stdout);
}

} // namespace kestrel::bench

int main(int argc, char **argv)
{
    using namespace kestrel::bench;
    // Only the first argument is tested here; a later --list reaches the check below and is
    // refused as an unknown option.
    if (argc > 1 && (std::strcmp(argv[1], "--list") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                     std::strcmp(argv[1], "--help") == 0)) {
        std::printf("usage: kestrel-bench [--list] [ID...]\n");
        for (const Benchmark &b : registry())
            std::printf("  %-20s %s\n", b.id.c_str(), b.title.c_str());
        return 0;
    }
    const auto selects = [](const Benchmark &b, const char *word) { return b.id.find(word) != std::string::npos; };
    // A word that names no benchmark is a mistake, not an empty selection.
    for (int i = 1; i < argc; ++i) {
        const bool option = argv[i][0] == '-';
        bool matches = false;
        for (const Benchmark &b : registry())
            matches = matches || selects(b, argv[i]);
        // All words are checked before any benchmark runs, so a mistyped one exits with 2 straight
        // away.
        if (option || !matches) {
            std::fprintf(stderr, "kestrel-bench: %s %s\nusage: kestrel-bench [--list] [ID...]\n",
                         option ? "unknown option" : "no benchmark id contains", argv[i]);
            return 2;
        }
    }
    int failed = 0;
    // The outer loop is over benchmarks, so one that matches several words still runs once, in
    // registration order. "transfer" picks both load_transfer and relay_transfer.
    for (const Benchmark &b : registry()) {
        bool wanted = argc == 1;
        for (int i = 1; i < argc; ++i)
            wanted = wanted || selects(b, argv[i]);
        if (!wanted)
            continue;
        std::printf("%s (%s)\n", b.title.c_str(), b.id.c_str());
        std::fflush(stdout);
        // A benchmark that throws keeps the figures it has printed, and the next ones still run;
        // the count only turns the exit status to 1.
        try {
            Report report;
            b.run(report);
        } catch (const std::exception &e) {
            std::printf("  failed: %s\n", e.what());
            ++failed;
        }
    }
    return failed == 0 ? 0 : 1;
}
