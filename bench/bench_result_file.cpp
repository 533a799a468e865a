// The scan result file written whole at the end against the same file
// grown step by step while the scan runs (each step's hits appended, the
// disk room taken, the file flushed): the price of losing at most one step
// when a scan dies. A whole-chip digital scan: 26,880 pixels, 100 hits
// each, 2,688,000 hits of which the file keeps 2,000,000, in 8 or 32 steps.
// Wall-clock time, since the flushes and the final fsync are the cost.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/support/ResultTable.h"
#include "scan/FakeScanTarget.h"
#include "scan/ResultFile.h"
#include "scan/Scans.h"

namespace {

using fei4bench::Quantity;
using fei4bench::Row;

const fei4::ScanResult& digitalResult() {
  static const fei4::ScanResult result = [] {
    fei4::FakeScanTarget chip;
    fei4::ScanSettings settings;
    settings.kind = fei4::ScanKind::Digital;
    return fei4::runScan(chip, settings);
  }();
  return result;
}

std::string benchFile() { return "/tmp/fei4_bench_result_" + std::to_string(getpid()) + ".h5"; }

void BM_WholeFileAtTheEnd(benchmark::State& state) {
  const fei4::ScanResult& result = digitalResult();
  const std::string path = benchFile();
  for (auto _ : state) {
    if (!fei4::writeResultFile(result, path, fei4::ExistingFile::kReplace)) state.SkipWithError("write failed");
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_WholeFileAtTheEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same result fed to the writer in `steps` equal parts, as the scan
// feeds it.
void BM_GrownStepByStep(benchmark::State& state) {
  const fei4::ScanResult& result = digitalResult();
  const auto steps = static_cast<std::size_t>(state.range(0));
  const std::string path = benchFile();
  for (auto _ : state) {
    fei4::ScanResult sofar = result;
    sofar.hits.clear();
    sofar.rawRecords.clear();
    fei4::ResultFileWriter file(path, fei4::ExistingFile::kReplace);
    if (!file.start(sofar)) state.SkipWithError("start failed");
    for (std::size_t step = 1; step <= steps; ++step) {
      const std::size_t upTo = result.hits.size() * step / steps;
      sofar.hits.insert(sofar.hits.end(), result.hits.begin() + static_cast<std::ptrdiff_t>(sofar.hits.size()),
                        result.hits.begin() + static_cast<std::ptrdiff_t>(upTo));
      if (!file.addStep(sofar)) state.SkipWithError("step failed");
    }
    if (!file.finish(result)) state.SkipWithError("finish failed");
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_GrownStepByStep)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<Row> fileRows() {
  return {
      {"result file, whole-chip digital scan, written at the end",
       Quantity::of("BM_WholeFileAtTheEnd", "items_per_second"), {}, 1.0, "files/s"},
      {"the same grown in 8 steps, against written at the end", Quantity::of("BM_GrownStepByStep/8", "items_per_second"),
       Quantity::of("BM_WholeFileAtTheEnd", "items_per_second"), 1.0, "files/s"},
      {"the same grown in 32 steps, against written at the end",
       Quantity::of("BM_GrownStepByStep/32", "items_per_second"),
       Quantity::of("BM_WholeFileAtTheEnd", "items_per_second"), 1.0, "files/s"},
  };
}

}  // namespace

int main(int argc, char** argv) { return fei4bench::runBenchmarks(argc, argv, fileRows()); }
