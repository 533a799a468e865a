// The global feedback tuning: PrmpVbpf bisected until the pixels' hits at
// the ToT charge have the target mean ToT, before the FDACs narrow the
// spread.
#include <cmath>
#include <limits>

#include "scan/GlobalDacSearch.h"
#include "scan/GlobalDacs.h"
#include "scan/GlobalTunings.h"
#include "scan/ScanEntryPoints.h"
#include "scan/SummaryLines.h"

namespace fei4 {

// Bisects PrmpVbpf over 0..255, measuring each value with ToT kept at the pulser setting for the
// ToT charge, and reports a miss through run.missedTarget.
Result tuneGlobalFeedback(ScanRun& run) {
  ScanResult& r = run.result();
  // Starts from the scan's configuration only when empty; otherwise it builds on the image an
  // earlier step left.
  if (r.globalRegistersAfter.empty()) r.globalRegistersAfter = r.configuration.globalRegisters;
  const double target = run.settings().targetTot;
  const int pulserDac = pulserDacForCharge(run.settings().totCharge, r.electronsPerPulserStep);
  GlobalDacSearch search;
  search.name = "PrmpVbpf";
  search.maximum = kFeedbackMax;
  search.apply = [&](int value) { return writeFeedback(run.target(), r.globalRegistersAfter, value); };
  search.measure = [&](GlobalMeasure& out) {
    bool whole = false;
    const std::string what =
        "global feedback, PrmpVbpf " + std::to_string(globalField(r.globalRegistersAfter, kFeedbackField));
    Result status = measureAtCharge(run, pulserDac, what, true, whole);
    const double tot = meanTotOfHits(r);
    // Infinite distance and move 0 end the bisection at this value.
    if (!std::isfinite(tot)) {  // no hits: the feedback cannot be judged
      out.distance = std::numeric_limits<double>::infinity();
      out.move = 0;
      return status;
    }
    out.distance = std::fabs(tot - target);
    // ToT too long: the feedback current must grow.
    out.move = (tot > target ? -1 : +1) * kTotPerFeedbackSign;
    return status;
  };
  int best = 0;
  GlobalMeasure last;
  Result status = searchGlobalDac(run, search, best, last);
  // A miss is reported when the final measurement at best lies outside the tolerance, including no
  // hits (infinite distance); a failure or cancel reports nothing.
  if (status && !run.cancelled() && !(last.distance <= run.settings().totTolerance)) {
    // The result still holds the final measurement, taken at best.
    const double tot = meanTotOfHits(r);
    run.missedTarget(std::isfinite(tot) ? format("best PrmpVbpf %d gives ToT %.2f at %.0f e, %.1f +- %.2f wanted", best,
                                                 tot, run.settings().totCharge, target, run.settings().totTolerance)
                                        : format("no hits at %.0f e: the ToT cannot be tuned", run.settings().totCharge));
  }
  return status;
}

Result runGlobalFeedbackTuning(ScanRun& run, RestoreOnExit& restore) {
  Result status = tuneGlobalFeedback(run);
  // The changed registers are left on the chip only after an uncancelled success with applyResult
  // set.
  if (status && !run.cancelled() && run.settings().applyResult) leaveChangedRegisters(run.result(), restore);
  return status;
}

std::string globalFeedbackSummary(const ScanResult& r) {
  std::string text = summaryLine("target", format("ToT %.1f at %.0f e", r.settings.targetTot, r.settings.totCharge));
  if (!r.globalRegistersAfter.empty()) {
    text += summaryLine("PrmpVbpf", format("%8u     after   (before %u)", globalField(r.globalRegistersAfter, kFeedbackField),
                                           globalField(r.configuration.globalRegisters, kFeedbackField)));
  }
  const Spread tot = spreadOf(r.totMean, r.scanned);
  return text + summaryLine("ToT", format("%8.2f     spread %7.2f (pixel means)", tot.mean, tot.sigma));
}

}  // namespace fei4
