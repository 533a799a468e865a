#ifndef BENCH_SUPPORT_RESULTTABLE_H
#define BENCH_SUPPORT_RESULTTABLE_H

#include <string>
#include <vector>

namespace fei4bench {

// One figure of the results table: a counter of a registered benchmark
// (looked up by the name given with ->Name()), or a fixed yardstick.
struct Quantity {
  std::string benchmark;  // "BM_Name" or "BM_Name/arg"; empty: `constant` is the figure
  std::string counter;
  double constant = 0.0;
  std::string note;  // shown beside a constant, e.g. "one 160 Mb/s link"

  static Quantity of(std::string benchmark, std::string counter) {
    return Quantity{std::move(benchmark), std::move(counter), 0.0, {}};
  }
  static Quantity fixed(double value, std::string note) { return Quantity{{}, {}, value, std::move(note)}; }
  bool present() const { return !benchmark.empty() || constant != 0.0; }
};

enum class Target { None, RatioAtMost, RatioAtLeast };

// A row compares `ours` with `reference` (ratio = ours / reference). Without
// a reference the row just shows the figure.
struct Row {
  std::string figure;
  Quantity ours;
  Quantity reference;
  double scale = 1.0;  // displayed value = counter / scale
  std::string unit;
  Target target = Target::None;
  double targetRatio = 0.0;
};

// Runs the benchmarks selected on the command line (Google Benchmark flags),
// printing the usual console report, then the rows as a Markdown table. When
// the environment names a file in FEI4_BENCH_TABLE the rows are also appended
// to it, so that one table collects the rows of several benchmark programs.
int runBenchmarks(int argc, char** argv, const std::vector<Row>& rows);

}  // namespace fei4bench

#endif
