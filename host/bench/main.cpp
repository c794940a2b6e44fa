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

std::vector<Benchmark> &registry()
{
    static std::vector<Benchmark> benchmarks;
    return benchmarks;
}

void Report::figure(const std::string &name, double value, const std::string &unit, const std::string &note)
{
    char num[64];
    if (std::fabs(value) >= 100.0 || (std::fabs(value - std::round(value)) < 1e-9 && std::fabs(value) < 1e15))
        std::snprintf(num, sizeof num, "%.0f", value);
    else
        std::snprintf(num, sizeof num, "%.3g", value);
    std::printf("  %-58s %12s %-10s%s%s\n", (name + ":").c_str(), num, unit.c_str(), note.empty() ? "" : "  ",
                note.c_str());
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
    if (argc > 1 && (std::strcmp(argv[1], "--list") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                     std::strcmp(argv[1], "--help") == 0)) {
        std::printf("usage: kestrel-bench [--list] [ID...]\n");
        for (const Benchmark &b : registry())
            std::printf("  %-20s %s\n", b.id.c_str(), b.title.c_str());
        return 0;
    }
    int failed = 0;
    for (const Benchmark &b : registry()) {
        bool wanted = argc == 1;
        for (int i = 1; i < argc; ++i)
            wanted = wanted || b.id.find(argv[i]) != std::string::npos;
        if (!wanted)
            continue;
        std::printf("%s (%s)\n", b.title.c_str(), b.id.c_str());
        std::fflush(stdout);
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
