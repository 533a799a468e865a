// The programs and controllers against the board emulator: the peak
// resident size of a whole tollan and merrow run. The programs talk to the
// board's fixed ports 24 and 4660, so this program moves itself into a
// private network namespace first (only loopback, nothing else reached).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/support/ProgramRun.h"
#include "bench/support/ResultTable.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/Process.h"

namespace {

using fei4bench::Quantity;
using fei4bench::Row;
using fei4bench::Target;

std::string gNoNamespace;  // why the private network namespace could not be had

#if defined(FEI4_BOARD_EMULATOR_PATH)

// One whole run of a start program against an emulator on the board's
// ports; the peak resident size over the runs.
void BM_ProgramPeakRss(benchmark::State& state, const char* program) {
  if (!gNoNamespace.empty()) {
    state.SkipWithError(gNoNamespace.c_str());
    return;
  }
  testsupport::EmulatorProcess board(FEI4_BOARD_EMULATOR_PATH, {"-q"});
  if (!board.listening()) {
    state.SkipWithError("the board emulator did not start");
    return;
  }
  long peakKiB = 0;
  bool allSucceeded = true;
  for (auto _ : state) {
    const fei4bench::ProgramRun run = fei4bench::runMeasured(program, std::chrono::seconds(30));
    allSucceeded = allSucceeded && run.exited && run.exitStatus == 0;
    peakKiB = std::max(peakKiB, run.peakRssKiB);
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peakKiB) / 1024.0;
  if (!allSucceeded) state.SkipWithError("the program did not end with status 0");
}
#if defined(FEI4_TOLLAN_PATH)
BENCHMARK_CAPTURE(BM_ProgramPeakRss, tollan, FEI4_TOLLAN_PATH)->Iterations(3)->Unit(benchmark::kMillisecond);
#endif
#if defined(FEI4_MERROW_PATH)
BENCHMARK_CAPTURE(BM_ProgramPeakRss, merrow, FEI4_MERROW_PATH)->Iterations(3)->Unit(benchmark::kMillisecond);
#endif

#endif

std::vector<Row> emulatorRows() {
  return {
      {"Peak RSS of a tollan run against the emulator",
       Quantity::of("BM_ProgramPeakRss/tollan", "peak_rss_MiB"),
       {},
       1.0,
       "MiB"},
      {"Peak RSS of a merrow run against the emulator",
       Quantity::of("BM_ProgramPeakRss/merrow", "peak_rss_MiB"),
       {},
       1.0,
       "MiB"},
  };
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: the namespace is the whole process's.
  if (!testsupport::enterPrivateNetworkNamespace(&gNoNamespace) && gNoNamespace.empty()) {
    gNoNamespace = "no private network namespace";
  }
  return fei4bench::runBenchmarks(argc, argv, emulatorRows());
}
