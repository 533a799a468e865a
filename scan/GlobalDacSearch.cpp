/*
 * Bisects one chip-wide DAC through apply and measure callbacks that the caller supplies, and
 * provides the measurement those callbacks use: every mask step injected at one pulser setting,
 * with per-pixel hits and ToT gathered into the run's result. Two helpers reduce that result to
 * the share of injections seen and the hit-weighted mean ToT. Each measureAtCharge call overwrites
 * result.occupancy, so the helpers always describe the latest measurement.
 */
#include "scan/GlobalDacSearch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace fei4 {

namespace {

// Counts halvings of maximum + 1 down to zero: 255 gives 256, 128, ..., 1, so 9 rounds, and 65535
// gives 17, enough for the bisection below to end.
int roundsFor(int maximum) {
  int rounds = 0;
  for (int span = maximum + 1; span > 0; span /= 2) ++rounds;
  return rounds;
}

}  // namespace

Result searchGlobalDac(ScanRun& run, const GlobalDacSearch& search, int& best, GlobalMeasure& last) {
  // Every round measures all mask steps; one more round at the end.
  run.addPlannedSteps((roundsFor(search.maximum) + 1) * run.maskSteps());
  int low = 0;
  int high = search.maximum;
  double bestDistance = std::numeric_limits<double>::infinity();
  best = -1;
  while (low <= high) {
    // The first value for maximum 255 is 127.
    const int value = low + (high - low) / 2;
    Result status = search.apply(value);
    if (status) status = search.measure(last);
    // A failure or cancel returns at once, leaving the chip at the value just measured rather than
    // the best one.
    if (!status || run.cancelled()) return status;
    // On a tie the later value wins: the search has moved towards the target since.
    if (best < 0 || last.distance <= bestDistance) {
      bestDistance = last.distance;
      best = value;
    }
    // A move of 0 means the measurement cannot tell the way, so the search stops with the best
    // value so far.
    if (last.move > 0) {
      low = value + 1;
    } else if (last.move < 0) {
      high = value - 1;
    } else {
      break;
    }
  }
  // The first round always sets best, so it is a real value here.
  Result status = search.apply(best);
  if (status) status = search.measure(last);
  return status;
}

Result measureAtCharge(ScanRun& run, int pulserDac, const std::string& what, bool keepTot, bool& whole) {
  ScanResult& r = run.result();
  whole = false;
  // Cleared so the occupancy counts only this call's injections.
  r.occupancy = PixelMap<std::uint32_t>(0);
  std::vector<std::uint64_t> sum(keepTot ? kPixels : 0, 0);
  std::vector<std::uint64_t> sumSq(keepTot ? kPixels : 0, 0);
  for (int step = 0; step < run.maskSteps(); ++step) {
    // A cancel is not an error: success returns with whole still false and the occupancy partial.
    if (run.cancelRequested()) return Result::success();
    Result status = run.injectStep(step, pulserDac, [&](std::size_t index, int tot) {
      ++r.occupancy.values()[index];
      if (!keepTot) return;
      sum[index] += static_cast<std::uint64_t>(tot);
      sumSq[index] += static_cast<std::uint64_t>(tot) * static_cast<std::uint64_t>(tot);
    });
    if (!status) return status;
    run.markMeasured(step);
    run.stepDone(what + stepText(",", step, run.maskSteps()));
  }
  whole = true;
  if (!keepTot) return Result::success();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN stays for pixels not scanned or without hits, which meanTotOfHits skips through isfinite.
  r.totMean = PixelMap<float>(nan);
  r.totSigma = PixelMap<float>(nan);
  for (std::size_t p = 0; p < static_cast<std::size_t>(kPixels); ++p) {
    const double hits = r.occupancy.values()[p];
    if (!r.scanned.values()[p] || hits == 0) continue;
    const double mean = static_cast<double>(sum[p]) / hits;
    r.totMean.values()[p] = static_cast<float>(mean);
    // The variance is E[ToT^2] - mean^2, clamped at 0 against rounding: ToTs 9 and 11 give mean
    // 10, 202 / 2 - 100 = 1, sigma 1.
    r.totSigma.values()[p] = static_cast<float>(std::sqrt(std::max(0.0, static_cast<double>(sumSq[p]) / hits - mean * mean)));
  }
  return Result::success();
}

double occupancyFraction(const ScanResult& r) {
  double hits = 0;
  double pixels = 0;
  for (std::size_t p = 0; p < r.occupancy.values().size(); ++p) {
    if (!r.scanned.values()[p]) continue;
    hits += r.occupancy.values()[p];
    ++pixels;
  }
  // 2500 hits on 100 pixels with 50 injections each give 0.5; without scanned pixels, 0.
  return pixels > 0 ? hits / (pixels * r.settings.injections) : 0.0;
}

double meanTotOfHits(const ScanResult& r) {
  double weighted = 0;
  double hits = 0;
  for (std::size_t p = 0; p < r.totMean.values().size(); ++p) {
    const double mean = r.totMean.values()[p];
    if (!r.scanned.values()[p] || !std::isfinite(mean)) continue;
    // Weighted by hits: a mean of 8 over 10 hits and 12 over 30 hits give (80 + 360) / 40 = 11.
    weighted += mean * r.occupancy.values()[p];
    hits += r.occupancy.values()[p];
  }
  return hits > 0 ? weighted / hits : std::nan("");
}

}  // namespace fei4
