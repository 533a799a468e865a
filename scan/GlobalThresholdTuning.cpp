// The global threshold tuning: the GDAC (Vthin_AltCoarse x 256 +
// Vthin_AltFine) bisected until the pixels, together, see half of the
// injections at the target charge: the chip's median threshold at the
// target, before the pixel trims narrow the spread.
#include <cmath>

#include "scan/GlobalDacSearch.h"
#include "scan/GlobalDacs.h"
#include "scan/GlobalTunings.h"
#include "scan/ScanEntryPoints.h"
#include "scan/SummaryLines.h"

namespace fei4 {

namespace {

// Converged when the occupancy at the target is within this of one half.
constexpr double kOccupancyTolerance = 0.1;

}  // namespace

Result tuneGlobalThreshold(ScanRun& run) {
  ScanResult& r = run.result();
  if (r.globalRegistersAfter.empty()) r.globalRegistersAfter = r.configuration.globalRegisters;
  const int pulserDac = pulserDacForCharge(run.settings().targetThreshold, r.electronsPerPulserStep);
  GlobalDacSearch search;
  search.name = "GDAC";
  search.maximum = kGdacMax;
  search.apply = [&](int gdac) { return writeGdac(run.target(), r.globalRegistersAfter, gdac); };
  search.measure = [&](GlobalMeasure& out) {
    bool whole = false;
    const std::string what = "global threshold, GDAC " + std::to_string(gdacOf(r.globalRegistersAfter));
    Result status = measureAtCharge(run, pulserDac, what, false, whole);
    const double seen = occupancyFraction(r);
    out.distance = std::fabs(seen - 0.5);
    // More than half seen: the threshold is below the target.
    out.move = (seen > 0.5 ? +1 : -1) * kThresholdPerGdacSign;
    return status;
  };
  int best = 0;
  GlobalMeasure last;
  Result status = searchGlobalDac(run, search, best, last);
  if (status && !run.cancelled() && last.distance > kOccupancyTolerance) {
    run.missedTarget(format("best GDAC %d sees %.1f %% of the injections at %.0f e, 50 %% wanted", best,
                            100 * occupancyFraction(r), run.settings().targetThreshold));
  }
  return status;
}

void leaveChangedRegisters(const ScanResult& r, RestoreOnExit& restore) {
  const auto& before = r.configuration.globalRegisters;
  const auto& after = r.globalRegistersAfter;
  for (std::size_t a = 0; a < after.size() && a < before.size(); ++a) {
    if (after[a] != before[a]) restore.leaveRegister(static_cast<int>(a), after[a]);
  }
}

Result runGlobalThresholdTuning(ScanRun& run, RestoreOnExit& restore) {
  Result status = tuneGlobalThreshold(run);
  if (status && !run.cancelled() && run.settings().applyResult) leaveChangedRegisters(run.result(), restore);
  return status;
}

std::string globalThresholdSummary(const ScanResult& r) {
  std::string text = summaryLine("target", format("%8.0f e (pulser %.0f)", r.settings.targetThreshold,
                                                  std::round(r.settings.targetThreshold / r.electronsPerPulserStep)));
  if (!r.globalRegistersAfter.empty()) {
    const auto& after = r.globalRegistersAfter;
    text += summaryLine("GDAC", format("%8d     (coarse %u, fine %u) after   (before %d)", gdacOf(after),
                                       globalField(after, kThresholdCoarseField),
                                       globalField(after, kThresholdFineField), gdacOf(r.configuration.globalRegisters)));
  }
  return text + summaryLine("at target", format("%8.1f %%   of injections seen, 50 %% wanted", 100 * occupancyFraction(r)));
}

}  // namespace fei4
