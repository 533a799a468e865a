// The pixel threshold tuning: each pixel's TDAC searched for 50 %
// occupancy at the target charge.
#include <cmath>

#include "scan/PixelTrimTuning.h"
#include "scan/ScanEntryPoints.h"
#include "scan/SummaryLines.h"

namespace fei4 {

// Starts each TDAC at 16 and moves it by 8, 4, 2, 1, 1, so it can reach 0 to 32 before the limit
// kTdacMax applies. Each pixel is judged by its hits at the pulser setting for the target charge.
Result runTdacTuning(ScanRun& run, RestoreOnExit& restore) {
  const int injections = run.settings().injections;
  const double half = injections / 2.0;
  PixelTrimTuning tuning;
  tuning.which = PixelValue::Tdac;
  tuning.name = "TDAC";
  tuning.start = 16;
  tuning.steps = {8, 4, 2, 1, 1};
  tuning.maximum = kTdacMax;
  tuning.signPerStep = kThresholdPerTdacSign;
  tuning.pulserDac = pulserDacForCharge(run.settings().targetThreshold, run.result().electronsPerPulserStep);
  // The distance from half the injections, e.g. |37 - 50| = 13 of 100, ranks the tries.
  tuning.distance = [half](const TrimMeasure& m) { return std::fabs(m.hits - half); };
  // More than half the injections seen: the threshold is below the target.
  tuning.wanted = [half](const TrimMeasure& m) { return m.hits > half ? +1 : -1; };
  // Outside 10 % to 90 % of the injections the pixel is off target: with 100 injections, fewer
  // than 10 or more than 90 hits.
  tuning.offTarget = [injections](const TrimMeasure& m) {
    return m.hits < 0.1 * injections || m.hits > 0.9 * injections;
  };
  return tunePixelTrim(run, restore, tuning);
}

std::string tdacTuningSummary(const ScanResult& r) {
  std::string text = summaryLine("target", format("%8.0f e (pulser %.0f)", r.settings.targetThreshold,
                                                  std::round(r.settings.targetThreshold / r.electronsPerPulserStep)));
  text += trimLines("TDAC", r.tdacBefore, r.tdacAfter, r.scanned);
  const Spread occ = spreadOf(r.occupancy, r.scanned);
  text += summaryLine("at target", format("%8.1f %%   spread %6.1f %% of injections seen",
                                          100 * occ.mean / r.settings.injections,
                                          100 * occ.sigma / r.settings.injections));
  return text + summaryLine("failing", std::to_string(countSet(r.failed)) + " pixels off target");
}

}  // namespace fei4
