// The pixel feedback tuning: each pixel's FDAC searched for the target mean
// ToT at the ToT charge.
#include <cmath>
#include <limits>

#include "scan/PixelTrimTuning.h"
#include "scan/ScanEntryPoints.h"
#include "scan/SummaryLines.h"

namespace fei4 {

Result runFdacTuning(ScanRun& run, RestoreOnExit& restore) {
  const double target = run.settings().targetTot;
  PixelTrimTuning tuning;
  tuning.which = PixelValue::Fdac;
  tuning.name = "FDAC";
  tuning.start = 8;
  tuning.steps = {4, 2, 1, 1};
  tuning.maximum = kFdacMax;
  tuning.signPerStep = kTotPerFdacSign;
  tuning.pulserDac = pulserDacForCharge(run.settings().totCharge, run.result().electronsPerPulserStep);
  tuning.distance = [target](const TrimMeasure& m) {
    const auto mean = meanTot(m);
    return mean ? std::fabs(*mean - target) : std::numeric_limits<double>::infinity();
  };
  tuning.wanted = [target](const TrimMeasure& m) {
    const auto mean = meanTot(m);
    if (!mean) return 0;  // no hits: the trim cannot help
    return *mean > target ? -1 : +1;
  };
  tuning.offTarget = [target](const TrimMeasure& m) {
    const auto mean = meanTot(m);
    return !mean || std::fabs(*mean - target) > 1.0;
  };
  tuning.keepsTot = true;
  return tunePixelTrim(run, restore, tuning);
}

std::string fdacTuningSummary(const ScanResult& r) {
  std::string text = summaryLine("target", format("ToT %.1f at %.0f e", r.settings.targetTot, r.settings.totCharge));
  text += trimLines("FDAC", r.fdacBefore, r.fdacAfter, r.scanned);
  const Spread tot = spreadOf(r.totMean, r.scanned);
  text += summaryLine("ToT", format("%8.2f     spread %7.2f", tot.mean, tot.sigma));
  return text + summaryLine("failing", std::to_string(countSet(r.failed)) + " pixels off target");
}

}  // namespace fei4
