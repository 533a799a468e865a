// The noise scan: random triggers without injection; pixels that fire more
// often than the limit are noisy and get masked.
#include <algorithm>
#include <cmath>

#include "scan/RestoreOnExit.h"
#include "scan/ScanEntryPoints.h"
#include "scan/ScanRun.h"
#include "scan/SummaryLines.h"

namespace fei4 {

namespace {

// Random triggers go out in bursts of this many, with the cancel flag
// checked between bursts.
constexpr int kTriggerBurst = 10000;
// Below this many hits over the whole scan, the limit marks pixels for a
// Poisson fluctuation (a quiet pixel's one or two stray hits) rather than
// for noise, and the summary warns.
constexpr double kFewestLimitHits = 5;

}  // namespace

Result runNoiseScan(ScanRun& run, RestoreOnExit& restore) {
  ScanResult& r = run.result();
  const ScanSettings& s = run.settings();
  r.occupancy = PixelMap<std::uint32_t>(0);
  const int bursts = (s.triggers + kTriggerBurst - 1) / kTriggerBurst;
  run.addPlannedSteps(bursts);
  Result status = Result::success();
  for (int burst = 0; burst < bursts; ++burst) {
    if (run.cancelRequested()) break;
    const int count = std::min(kTriggerBurst, s.triggers - burst * kTriggerBurst);
    Readout readout;
    status = run.target().trigger(count, readout);
    if (!status) break;
    run.collect(readout, 0, 0, false, [&](std::size_t index, int) { ++r.occupancy.values()[index]; });
    r.triggersSent += static_cast<std::uint64_t>(count);
    run.stepDone("noise: " + std::to_string(r.triggersSent) + " triggers");
  }
  if (r.triggersSent == 0) return status;
  for (int step = 0; step < run.maskSteps(); ++step) run.markMeasured(step);

  const double limit = s.occupancyLimit * static_cast<double>(r.triggersSent);
  r.enableAfter = r.configuration.enable.empty() ? PixelMap<std::uint8_t>(1) : r.configuration.enable;
  forEachPixel(s.region, [&](int column, int row) {
    if (!r.scanned.at(column, row)) return;
    const std::uint32_t hits = r.occupancy.at(column, row);
    if (hits <= limit) return;
    r.noisyPixels.push_back(NoisyPixel{column, row, hits});
    r.enableAfter.at(column, row) = 0;
  });
  if (status && !run.cancelled() && s.applyResult) restore.leave(PixelValue::Enable, r.enableAfter);
  return status;
}

std::string noiseSummary(const ScanResult& r) {
  const bool masked = r.outcome == ScanOutcome::Complete && r.settings.applyResult;
  std::string text = summaryLine(
      "triggers", std::to_string(r.triggersSent) + format(", limit %.3g hits per trigger", r.settings.occupancyLimit));
  text += summaryLine("noisy", std::to_string(r.noisyPixels.size()) + " pixels" +
                                   (masked ? ", masked" : ", not masked"));
  const std::size_t shown = std::min<std::size_t>(r.noisyPixels.size(), 8);
  std::string list;
  for (std::size_t i = 0; i < shown; ++i) {
    const NoisyPixel& p = r.noisyPixels[i];
    list += (i ? ", " : "") + std::to_string(p.column) + "/" + std::to_string(p.row) + " (" +
            std::to_string(p.hits) + ")";
  }
  if (shown < r.noisyPixels.size()) list += ", ...";
  if (shown) text += summaryLine("column/row", list);
  const double limitHits = r.settings.occupancyLimit * static_cast<double>(r.triggersSent);
  if (r.triggersSent > 0 && limitHits < kFewestLimitHits) {
    text += summaryLine("warning", format("the limit is %.2g hits over %llu triggers: a few chance hits mark a pixel "
                                          "noisy; at least %.0f triggers make the limit %.0f hits",
                                          limitHits, static_cast<unsigned long long>(r.triggersSent),
                                          std::ceil(kFewestLimitHits / r.settings.occupancyLimit), kFewestLimitHits));
  }
  return text;
}

}  // namespace fei4
