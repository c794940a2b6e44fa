// The benchmark program's registry: each benchmark is a named function in
// its own file that prints figures through a Report. Add one with
//   KESTREL_BENCH(my_figures, "What they measure") { report.figure(...); }
// Figures are printed, never asserted.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kestrel::bench {

class Report {
public:
    // One line: "  name: value unit  (note)".
    void figure(const std::string &name, double value, const std::string &unit, const std::string &note = "");
    void text(const std::string &name, const std::string &value);
};

struct Benchmark {
    std::string id;
    std::string title;
    std::function<void(Report &)> run;
};

std::vector<Benchmark> &registry();

struct Registrar {
    Registrar(const char *id, const char *title, void (*fn)(Report &)) { registry().push_back({id, title, fn}); }
};

} // namespace kestrel::bench

#define KESTREL_BENCH(id, title)                                                                                       \
    static void bench_##id(::kestrel::bench::Report &report);                                                          \
    static const ::kestrel::bench::Registrar registrar_##id(#id, title, bench_##id);                                   \
    static void bench_##id([[maybe_unused]] ::kestrel::bench::Report &report)
