/*
 * Searches a per-pixel trim, TDAC or FDAC as the tuning says, for all pixels of the run at once,
 * and fills the scan result from the best trims found. tunePixelTrim reads the chip's current
 * trims and passes them to searchTrim. Each round, searchTrim writes the trims, lets measureAll
 * inject every mask step to gather hits and ToT sums, keeps each pixel's best trim by the tuning's
 * distance and moves the trim by the next step. tunePixelTrim then builds the occupancy, the
 * optional ToT maps, the before and after trims and the off-target map, and hands the best trims
 * to RestoreOnExit.
 */
#include "scan/PixelTrimTuning.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "scan/SummaryLines.h"

namespace fei4 {

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

Result measureAll(ScanRun& run, const PixelTrimTuning& tuning, const std::string& round,
                  std::vector<TrimMeasure>& measures, bool& whole) {
  // The same vector serves every round, so the last round's sums are cleared; a pixel that got no
  // hit must read as zero hits.
  std::fill(measures.begin(), measures.end(), TrimMeasure{});
  whole = false;
  for (int step = 0; step < run.maskSteps(); ++step) {
    // A cancel returns success with whole still false; searchTrim uses that to stop the search
    // without reporting an error.
    if (run.cancelRequested()) return Result::success();
    Result status = run.injectStep(step, tuning.pulserDac, [&](std::size_t index, int tot) {
      TrimMeasure& m = measures[index];
      ++m.hits;
      m.totSum += static_cast<std::uint64_t>(tot);
      // Keeping the sum of squares lets tunePixelTrim derive the ToT spread as sqrt(sumSq/hits -
      // mean^2) without storing single hits.
      m.totSumSq += static_cast<std::uint64_t>(tot) * static_cast<std::uint64_t>(tot);
    });
    if (!status) return status;
    run.stepDone(round + stepText(",", step, run.maskSteps()));
  }
  whole = true;
  return Result::success();
}

// Runs the search; fills `best` (the trim per pixel) and `bestMeasure`.
Result searchTrim(ScanRun& run, const PixelTrimTuning& tuning, const PixelMap<std::uint8_t>& original,
                  PixelMap<std::uint8_t>& best, std::vector<TrimMeasure>& bestMeasure) {
  // Only pixels of the run's mask steps are searched; every other pixel keeps its original trim in
  // both current and best.
  std::vector<std::size_t> pixels;
  for (int step = 0; step < run.maskSteps(); ++step) {
    const auto& of = run.stepPixels(step);
    pixels.insert(pixels.end(), of.begin(), of.end());
  }
  PixelMap<std::uint8_t> current = original;
  for (std::size_t p : pixels) current.values()[p] = static_cast<std::uint8_t>(tuning.start);
  best = current;
  bestMeasure.assign(kPixels, TrimMeasure{});
  std::vector<double> bestDistance(kPixels, std::numeric_limits<double>::infinity());
  std::vector<TrimMeasure> measures(kPixels);
  // One measurement per step plus a final one: three steps give 4 rounds, each of maskSteps
  // injection steps.
  run.addPlannedSteps(static_cast<int>(tuning.steps.size() + 1) * run.maskSteps());

  for (std::size_t round = 0; round <= tuning.steps.size(); ++round) {
    Result status = run.target().writePixels(tuning.which, current);
    if (!status) return status;
    bool whole = false;
    // Named by the trim, not the scan: the chain runs this search too.
    const std::string roundText = std::string(tuning.name) + " round " +
                                  std::to_string(round + 1) + "/" + std::to_string(tuning.steps.size() + 1);
    status = measureAll(run, tuning, roundText, measures, whole);
    // Returns on failure and also on a cancel; in the cancel case status is success.
    if (!status || !whole) return status;
    for (int step = 0; step < run.maskSteps(); ++step) run.markMeasured(step);
    for (std::size_t p : pixels) {
      const double d = tuning.distance(measures[p]);
      // With <=, a later round wins a tie, and an infinite distance still replaces the infinite
      // start, so best always holds a trim that was measured.
      if (d <= bestDistance[p]) {
        bestDistance[p] = d;
        best.values()[p] = current.values()[p];
        bestMeasure[p] = measures[p];
      }
      // The last round only measures, since no step is left to move by.
      if (round == tuning.steps.size()) continue;
      // wanted gives the direction the tuned quantity must go and signPerStep turns it into a
      // direction for the trim: wanted +1, signPerStep -1 and step 4 give a move of -4.
      const int move = tuning.wanted(measures[p]) * tuning.signPerStep * tuning.steps[round];
      // The trim stays within 0..maximum: a trim of 2 moved by -4 becomes 0.
      current.values()[p] = static_cast<std::uint8_t>(std::clamp(current.values()[p] + move, 0, tuning.maximum));
    }
  }
  return Result::success();
}

}  // namespace

std::optional<double> meanTot(const TrimMeasure& m) {
  // A pixel without hits has no mean, and this also avoids dividing by zero.
  if (m.hits == 0) return std::nullopt;
  return static_cast<double>(m.totSum) / m.hits;
}

Result tunePixelTrim(ScanRun& run, RestoreOnExit& restore, const PixelTrimTuning& tuning) {
  ScanResult& r = run.result();
  PixelMap<std::uint8_t> original;
  Result status = run.target().readPixels(tuning.which, original);
  if (status) status = checkWhole(original, tuning.name, false);
  if (!status) return status;
  PixelMap<std::uint8_t> best;
  std::vector<TrimMeasure> measures;
  // The status is kept and not returned yet, so the maps below are filled from whatever measures
  // the search reached, even after a failure or a cancel.
  status = searchTrim(run, tuning, original, best, measures);

  r.occupancy = PixelMap<std::uint32_t>(0);
  // The occupancy is the hit count at each pixel's best trim, not at the last trim tried.
  for (std::size_t p = 0; p < measures.size(); ++p) r.occupancy.values()[p] = measures[p].hits;
  if (tuning.keepsTot) {
    r.totMean = PixelMap<float>(kNaNf);
    r.totSigma = PixelMap<float>(kNaNf);
    for (std::size_t p = 0; p < measures.size(); ++p) {
      const TrimMeasure& m = measures[p];
      if (!r.scanned.values()[p] || m.hits == 0) continue;
      const double mean = static_cast<double>(m.totSum) / m.hits;
      r.totMean.values()[p] = static_cast<float>(mean);
      r.totSigma.values()[p] =
          static_cast<float>(std::sqrt(std::max(0.0, static_cast<double>(m.totSumSq) / m.hits - mean * mean)));
    }
  }
  const bool tdac = tuning.which == PixelValue::Tdac;
  (tdac ? r.tdacBefore : r.fdacBefore) = original;
  (tdac ? r.tdacAfter : r.fdacAfter) = best;
  r.failed = PixelMap<std::uint8_t>(0);
  for (std::size_t p = 0; p < static_cast<std::size_t>(kPixels); ++p) {
    if (r.scanned.values()[p] && tuning.offTarget(measures[p])) r.failed.values()[p] = 1;
  }
  if (status && !run.cancelled()) {
    const std::size_t measured = countSet(r.scanned);
    const std::size_t off = countSet(r.failed);
    // Example: with 2000 pixels measured and maxOffTarget 0.05, up to 100 pixels may be off; 101
    // calls missedTarget.
    if (measured > 0 && static_cast<double>(off) > run.settings().maxOffTarget * static_cast<double>(measured)) {
      run.missedTarget(std::to_string(off) + " of " + std::to_string(measured) + " pixels off target with their best " +
                       tuning.name + format(" (at most %.0f %% may be)", 100 * run.settings().maxOffTarget));
    }
  }
  // The best trims are left on the chip whenever the run was not cancelled and the settings ask
  // for it; status is not looked at here.
  if (!run.cancelled() && run.settings().applyResult) restore.leave(tuning.which, best);
  return status;
}

std::string trimLines(const char* name, const PixelMap<std::uint8_t>& before, const PixelMap<std::uint8_t>& after,
                      const PixelMap<std::uint8_t>& measured) {
  const Spread b = spreadOf(before, measured);
  // Each spread is taken over the pixels selected by measured, once for the old trims and once for
  // the new.
  const Spread a = spreadOf(after, measured);
  return summaryLine(name, format("%8.2f     spread %7.2f after", a.mean, a.sigma) +
                               format("   (before %.2f / %.2f)", b.mean, b.sigma));
}

}  // namespace fei4
