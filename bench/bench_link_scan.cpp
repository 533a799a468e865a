// Scans over the command link against the board emulator: a whole-chip
// digital scan (26,880 pixels x 100 injections) and a threshold scan of 50
// pulser settings, with the share of the time the link-backed chip spends
// writing configuration, sending triggers and reading the data back, and
// what remains for the scan itself (histograms and the S-curve fits).
//
// FEI4_LINK_SCAN_COLUMNS (default 80) narrows the scanned columns, for the
// smoke run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/ResultTable.h"
#include "scan/Scans.h"
#include "session/LinkScanTarget.h"
#include "session/ScanPreparation.h"
#include "session/Session.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/SessionOnEmulator.h"

namespace {

using fei4bench::Quantity;
using fei4bench::Row;

int scannedColumns() {
  const char* text = std::getenv("FEI4_LINK_SCAN_COLUMNS");
  const int columns = text ? std::atoi(text) : 80;
  return columns >= 1 && columns <= 80 ? columns : 80;
}

// Each run starts its own emulator process on a loopback address with ports left at 0, brings the
// first chip up, and then runs the whole scan once per iteration. The time shares come from the
// link-backed target's own timing, read before and after the loop.
void runScan(benchmark::State& state, fei4::ScanSettings settings) {
  testsupport::EmulatorProcess board(FEI4_BOARD_EMULATOR_PATH,
                                     {"--address", "127.0.0.2", "--tcp-port", "0", "--udp-port", "0", "-q"});
  if (!board.listening()) {
    state.SkipWithError("the board emulator did not start");
    return;
  }
  fei4::SessionSettings link = testsupport::sessionOn(board, fei4::LinkKind::kCommand);
  // A reply timeout of 5 s, for the long answers of a whole-chip scan.
  link.timeoutMs = 5000;
  // The session's messages are dropped, so the bench prints nothing of them.
  fei4::Session session(link, [](int, const std::string&) {});
  std::unique_ptr<fei4::LinkScanTarget> target;
  fei4::ScanStart start;
  // Loading the session and preparing the first chip must both succeed. Only then are `target` and
  // `start` filled and the scan able to run.
  if (!session.load() ||
      !fei4::prepareScan(session, session.chips().front(), fei4::ScanBringup::kWhenNotUp, target, start)) {
    state.SkipWithError("the chip could not be brought up");
    return;
  }
  // The column limit is set after preparation, on this copy of the settings; the caller's settings
  // are not changed.
  settings.region.lastColumn = scannedColumns();
  double seconds = 0;
  // Only the difference over the loop is reported, so anything the target counted before it, such
  // as the bring-up, is left out.
  fei4::LinkScanTiming before = target->timing();
  for (auto _ : state) {
    const fei4::ScanResult result = fei4::runScan(*target, settings);
    if (result.outcome != fei4::ScanOutcome::Complete) {
      state.SkipWithError(result.message.c_str());
      return;
    }
    seconds += result.seconds;
  }
  const fei4::LinkScanTiming& after = target->timing();
  const double configuration_s = after.configuration - before.configuration;
  const double triggering = after.triggering - before.triggering;
  const double readout = after.readout - before.readout;
  // What remains after configuration, triggering and readout goes to the scan itself. For example,
  // a 10 s scan with 2, 3 and 4 s of link work leaves 1 s, a share of 0.1.
  const double scan = seconds - configuration_s - triggering - readout;
  state.counters["scan_s"] = seconds / static_cast<double>(state.iterations());
  state.counters["configuration_share"] = configuration_s / seconds;
  state.counters["triggering_share"] = triggering / seconds;
  state.counters["readout_share"] = readout / seconds;
  state.counters["scan_share"] = scan / seconds;
  // These rates divide by the scans' own reported seconds, not by the benchmark's wall time.
  state.counters["injections_per_s"] =
      static_cast<double>(after.triggers - before.triggers) / seconds;
  state.counters["hits_per_s"] = static_cast<double>(after.hits - before.hits) / seconds;
  // This is a total over all iterations, not a per-scan figure; with one iteration the two are the
  // same.
  state.counters["messages"] = static_cast<double>(after.messages - before.messages);
}

void BM_DigitalScan(benchmark::State& state) {
  fei4::ScanSettings settings;
  settings.kind = fei4::ScanKind::Digital;
  runScan(state, settings);
}
// A single iteration, since one whole-chip scan already takes seconds.
BENCHMARK(BM_DigitalScan)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ThresholdScan(benchmark::State& state) {
  fei4::ScanSettings settings;
  settings.kind = fei4::ScanKind::Threshold;
  settings.pulserStart = 32;
  // Settings 32 through 81 inclusive make 50 pulser values.
  settings.pulserStop = 81;  // 50 settings around the 3,000 e thresholds
  runScan(state, settings);
}
BENCHMARK(BM_ThresholdScan)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

std::vector<Row> linkScanRows() {
  std::vector<Row> rows;
  // Each scan gives five rows: its duration and the four shares of that duration.
  for (const char* scan : {"BM_DigitalScan", "BM_ThresholdScan"}) {
    const std::string name = std::string(scan) == "BM_DigitalScan" ? "Digital scan, whole chip, 100 injections"
                                                                     : "Threshold scan, whole chip, 50 settings x 100";
    rows.push_back({name + ": duration", Quantity::of(scan, "scan_s"), {}, 1.0, "s"});
    rows.push_back({name + ": configuration share", Quantity::of(scan, "configuration_share"), {}, 0.01, "%"});
    rows.push_back({name + ": triggering share", Quantity::of(scan, "triggering_share"), {}, 0.01, "%"});
    rows.push_back({name + ": transport and decoding share", Quantity::of(scan, "readout_share"), {}, 0.01, "%"});
    rows.push_back({name + ": histograms and fitting share", Quantity::of(scan, "scan_share"), {}, 0.01, "%"});
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) { return fei4bench::runBenchmarks(argc, argv, linkScanRows()); }
