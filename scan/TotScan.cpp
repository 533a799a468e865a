// The ToT scan: every pixel injected with one fixed charge; the ToT of each
// hit histogrammed per pixel, with the pixel's mean and spread.
#include <algorithm>
#include <cmath>
#include <limits>

#include "scan/ScanEntryPoints.h"
#include "scan/ScanRun.h"
#include "scan/SummaryLines.h"

namespace fei4 {

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Mean and spread of ToT per pixel from its histogram; NaN without hits.
void totMoments(const std::vector<std::uint32_t>& histogram, const PixelMap<std::uint8_t>& measured,
                PixelMap<float>& mean, PixelMap<float>& sigma) {
  mean = PixelMap<float>(kNaNf);
  sigma = PixelMap<float>(kNaNf);
  for (std::size_t p = 0; p < static_cast<std::size_t>(kPixels); ++p) {
    if (!measured.values()[p]) continue;
    double n = 0, sum = 0, sumSq = 0;
    for (int bin = 0; bin < kTotBins; ++bin) {
      const double count = histogram[p * kTotBins + static_cast<std::size_t>(bin)];
      const double tot = bin + 1;
      n += count;
      sum += count * tot;
      sumSq += count * tot * tot;
    }
    if (n == 0) continue;
    const double m = sum / n;
    mean.values()[p] = static_cast<float>(m);
    sigma.values()[p] = static_cast<float>(std::sqrt(std::max(0.0, sumSq / n - m * m)));
  }
}

void countTot(std::vector<std::uint32_t>& histogram, std::size_t index, int tot) {
  // A ToT of 0 or above kTotBins is left out of the histogram, though the caller still counts it
  // in occupancy.
  if (tot >= 1 && tot <= kTotBins) ++histogram[index * kTotBins + static_cast<std::size_t>(tot - 1)];
}

}  // namespace

// Every mask step is injected once at the pulser setting for totCharge; a cancel is honoured
// before each step.
Result runTotScan(ScanRun& run, RestoreOnExit&) {
  ScanResult& r = run.result();
  const int pulserDac = pulserDacForCharge(run.settings().totCharge, r.electronsPerPulserStep);
  r.occupancy = PixelMap<std::uint32_t>(0);
  r.totHistogram.assign(static_cast<std::size_t>(kPixels) * kTotBins, 0);
  run.addPlannedSteps(run.maskSteps());
  Result status = Result::success();
  for (int step = 0; step < run.maskSteps(); ++step) {
    if (run.cancelRequested()) break;
    status = run.injectStep(step, pulserDac, [&](std::size_t index, int tot) {
      ++r.occupancy.values()[index];
      countTot(r.totHistogram, index, tot);
    });
    if (!status) break;
    // Marked measured only after its injection succeeded.
    run.markMeasured(step);
    run.stepDone(stepText("tot", step, run.maskSteps()));
  }
  // Runs also after a failure or cancel, over the steps that were measured.
  totMoments(r.totHistogram, r.scanned, r.totMean, r.totSigma);
  return status;
}

std::string totSummary(const ScanResult& r) {
  const Spread tot = spreadOf(r.totMean, r.scanned);
  return summaryLine("ToT", format("%8.2f     spread %7.2f (25 ns units, pixel means)", tot.mean, tot.sigma) +
                                format(" at %.0f e", r.settings.totCharge)) +
         summaryLine("failing", std::to_string(countSet(r.scanned) - tot.n) + " pixels without hits");
}

}  // namespace fei4
