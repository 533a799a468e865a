/*
 * Runs the registered benchmarks through a reporter that also keeps each run's counters, then
 * builds a Markdown table from the rows. Each Quantity is either looked up among those counters or
 * taken as its constant, then divided by the row's scale. The ratio ours / reference is compared
 * against the row's target.
 */
#include "bench/support/ResultTable.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

namespace fei4bench {
namespace {

// A benchmark's name with its arguments ("BM_Pause/2"), without the
// decorations that flags add (repetitions, manual time).
std::string keyOf(const benchmark::BenchmarkName& name) {
  // Example: the function BM_FitChip with args 50 gives BM_FitChip/50, the key that
  // Quantity::benchmark must match.
  return name.args.empty() ? name.function_name : name.function_name + "/" + name.args;
}

// Console report as usual, and a copy of every result kept for the table.
// With repetitions the median is kept: the machine is shared, and the median
// is the figure least moved by a neighbour's burst of work.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Failed runs are left out, so their rows read "not run".
      if (run.error_occurred) continue;
      const std::string name = keyOf(run.run_name);
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") mMedians[name] = run.counters;
      } else {
        // Without repetitions this is the only run. With repetitions the last one is kept here,
        // but the median is preferred on lookup.
        mLast[name] = run.counters;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::optional<double> lookup(const Quantity& q) const {
    // An empty benchmark name means the constant is the figure, even when the constant is zero.
    if (q.benchmark.empty()) return q.constant;
    // Medians are searched before single runs.
    for (const auto* source : {&mMedians, &mLast}) {
      auto run = source->find(q.benchmark);
      if (run == source->end()) continue;
      auto counter = run->second.find(q.counter);
      if (counter != run->second.end()) return counter->second.value;
    }
    return std::nullopt;
  }

 private:
  std::map<std::string, benchmark::UserCounters> mMedians;
  std::map<std::string, benchmark::UserCounters> mLast;
};

std::string formatNumber(double value) {
  char text[64];
  const double magnitude = std::fabs(value);
  // Larger values get fewer decimals: 1234.5 shows as 1235, 12.34 as 12.3 and 0.1234 as 0.123.
  const int decimals = magnitude >= 100 ? 0 : magnitude >= 10 ? 1 : magnitude >= 1 ? 2 : 3;
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string formatQuantity(const Row& row, const Quantity& q, std::optional<double> value) {
  // An absent quantity leaves its cell empty. A present quantity without a result reads "not run".
  if (!q.present()) return "";
  if (!value) return "not run";
  std::string text = formatNumber(*value / row.scale) + " " + row.unit;
  if (!q.note.empty()) text += " (" + q.note + ")";
  return text;
}

std::string targetText(const Row& row) {
  switch (row.target) {
    case Target::RatioAtMost:
      return "<= " + formatNumber(row.targetRatio);
    case Target::RatioAtLeast:
      return ">= " + formatNumber(row.targetRatio);
    case Target::None:
      break;
  }
  return "";
}

std::string verdict(const Row& row, std::optional<double> ratio) {
  if (row.target == Target::None) return "";
  if (!ratio) return "not run";
  const bool met = row.target == Target::RatioAtMost ? *ratio <= row.targetRatio : *ratio >= row.targetRatio;
  return met ? "met" : "NOT met";
}

std::string markdownRow(const Row& row, const CollectingReporter& results) {
  const std::optional<double> ours = results.lookup(row.ours);
  std::optional<double> reference;
  std::optional<double> ratio;
  if (row.reference.present()) {
    reference = results.lookup(row.reference);
    // There is no ratio unless both figures exist and the reference is nonzero, and without a
    // ratio there is no verdict.
    if (ours && reference && *reference != 0.0) ratio = *ours / *reference;
  }
  std::ostringstream line;
  line << "| " << row.figure << " | " << formatQuantity(row, row.ours, ours) << " | "
       << formatQuantity(row, row.reference, reference) << " | " << (ratio ? formatNumber(*ratio) : "")
       << " | " << targetText(row) << " | " << verdict(row, ratio) << " |\n";
  return line.str();
}

}  // namespace

int runBenchmarks(int argc, char** argv, const std::vector<Row>& rows) {
  // The variable is read before the benchmark library parses its flags.
  const char* tablePath = std::getenv("FEI4_BENCH_TABLE");
  benchmark::Initialize(&argc, argv);
  // Unknown flags end the program before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::string table;
  for (const Row& row : rows) table += markdownRow(row, reporter);
  std::cout << "\n| Figure | Ours | Reference | Ratio | Target | |\n|---|---|---|---|---|---|\n" << table;
  // An unset or empty variable means console output only. Otherwise the rows are appended without
  // the table header, so several programs add to one file.
  if (tablePath != nullptr && *tablePath != '\0') {
    std::ofstream file(tablePath, std::ios::app);
    file << table;
    // A failed open or write makes the program return 1.
    if (!file) {
      std::cerr << "cannot append the results to " << tablePath << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace fei4bench
