// The threshold scan: the pulser swept over a range of charges, each
// pixel's S-curve fitted for its threshold and noise.
#include <utility>
#include <vector>

#include "scan/ScanEntryPoints.h"
#include "scan/ScanRun.h"
#include "scan/ScurveFit.h"
#include "scan/SummaryLines.h"
#include "scan/ThresholdSweep.h"

namespace fei4 {

// Each mask step is injected at every pulser setting, and the hits are counted into S-curves laid
// out [pixel][setting]. The planned steps are maskSteps times the number of settings.
Result sweepThresholds(ScanRun& run, const std::vector<int>& pulserDacs) {
  ScanResult& r = run.result();
  r.pulserDacs = pulserDacs;
  const std::size_t settings = r.pulserDacs.size();
  r.scurves.assign(static_cast<std::size_t>(kPixels) * settings, 0);
  run.addPlannedSteps(run.maskSteps() * static_cast<int>(settings));
  Result status = Result::success();
  for (int step = 0; step < run.maskSteps() && status; ++step) {
    std::size_t done = 0;
    for (; done < settings; ++done) {
      if (run.cancelRequested()) break;
      status = run.injectStep(step, r.pulserDacs[done],
                              [&](std::size_t index, int) { ++r.scurves[index * settings + done]; });
      if (!status) break;
      run.stepDone(stepText("threshold", step, run.maskSteps()) + ", pulser " +
                   std::to_string(r.pulserDacs[done]));
    }
    // A mask step cut short by a cancel or failure is not marked measured, and the outer loop
    // stops there.
    if (done < settings) break;
    run.markMeasured(step);
  }
  // Fit what was measured, also after a failure or cancellation.
  std::vector<float> thresholdDac;
  std::vector<float> noiseDac;
  // Only measured pixels are fitted; every other pixel keeps NaN in both maps.
  fitScurves(r.pulserDacs, r.scurves, run.settings().injections, r.scanned.values(), thresholdDac, noiseDac);
  r.thresholdDac.values() = std::move(thresholdDac);
  r.noiseDac.values() = std::move(noiseDac);
  // NaN stays NaN; a fit at 30.5 pulser steps with 50 e per step gives 1525 e.
  const auto toElectrons = [&](const PixelMap<float>& dac) {
    PixelMap<float> electrons = dac;
    for (float& value : electrons.values()) value = static_cast<float>(value * r.electronsPerPulserStep);
    return electrons;
  };
  r.threshold = toElectrons(r.thresholdDac);
  r.noise = toElectrons(r.noiseDac);
  return status;
}

Result runThresholdScan(ScanRun& run, RestoreOnExit&) { return sweepThresholds(run, pulserSweep(run.settings())); }

std::string thresholdSummary(const ScanResult& r) {
  const Spread t = spreadOf(r.threshold, r.scanned);
  const Spread n = spreadOf(r.noise, r.scanned);
  const Spread tDac = spreadOf(r.thresholdDac, r.scanned);
  const std::size_t measured = countSet(r.scanned);
  return summaryLine("threshold", format("%8.1f e   spread %7.1f e", t.mean, t.sigma) +
                                      format("   (%.2f / %.2f pulser steps)", tDac.mean, tDac.sigma)) +
         summaryLine("noise", format("%8.1f e   spread %7.1f e", n.mean, n.sigma)) +
         summaryLine("failing", std::to_string(measured - t.n) + " pixels without a fit");
}

}  // namespace fei4
