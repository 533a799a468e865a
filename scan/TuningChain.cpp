// The tuning chain: the chip brought to a threshold in electrons and a ToT
// at a charge. Each round runs the global threshold, TDAC, global feedback
// and FDAC tunings, then the TDAC tuning again (the feedback moves the
// threshold a little), and measures the outcome: a threshold sweep around
// the target and the ToT of the FDAC tuning. Rounds repeat while they get
// closer to the targets, up to tuning_rounds; the best round's settings
// stay on the chip.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "scan/GlobalDacs.h"
#include "scan/GlobalTunings.h"
#include "scan/PixelTrimTuning.h"
#include "scan/ScanEntryPoints.h"
#include "scan/SummaryLines.h"
#include "scan/ThresholdSweep.h"

namespace fei4 {

namespace {

// The threshold sweep of each round's check: this far either side of the
// target, in at most this many pulser settings.
constexpr double kWindow = 0.3;
constexpr int kWindowSettings = 40;
// A round counts as an improvement when it cuts the distance to the targets
// (in tolerances) to less than this fraction of the best round's.
constexpr double kImprovement = 0.9;

std::vector<int> checkWindow(const ScanSettings& s, double electronsPerStep) {
  const int low = pulserDacForCharge(s.targetThreshold * (1 - kWindow), electronsPerStep);
  const int high = std::max(low + 1, pulserDacForCharge(s.targetThreshold * (1 + kWindow), electronsPerStep));
  const int step = std::max(1, (high - low) / kWindowSettings);
  std::vector<int> dacs;
  for (int dac = low; dac <= high; dac += step) dacs.push_back(dac);
  return dacs;
}

// The threshold the TDAC tuning can aim at: the pulser injects whole steps,
// so the target charge as injected.
double injectedTarget(const ScanSettings& s, double electronsPerStep) {
  return pulserDacForCharge(s.targetThreshold, electronsPerStep) * electronsPerStep;
}

// How far a round is from the targets, in tolerances: 1 or less is on target.
double distanceInTolerances(const TuningRound& round, const ScanSettings& s, double electronsPerStep) {
  const double threshold = std::fabs(round.thresholdMean - injectedTarget(s, electronsPerStep)) /
                           (s.thresholdTolerance * s.targetThreshold);
  const double tot = std::fabs(round.totMean - s.targetTot) / s.totTolerance;
  const double worst = std::max(threshold, tot);
  return std::isfinite(worst) ? worst : std::numeric_limits<double>::infinity();
}

// Runs a pixel tuning as a step of the chain and puts its trims on the chip
// at once, so that the next step measures with them.
Result pixelStep(ScanRun& run, RestoreOnExit& restore, Result (*tuning)(ScanRun&, RestoreOnExit&), PixelValue which) {
  Result status = tuning(run, restore);
  if (!status || run.cancelled()) return status;
  const ScanResult& r = run.result();
  return run.target().writePixels(which, which == PixelValue::Tdac ? r.tdacAfter : r.fdacAfter);
}

// The parts of a round's share of the progress bar, by the work each step
// usually takes: global threshold, TDAC, global feedback, FDAC, TDAC again,
// the check.
constexpr double kStageShares[] = {0.28, 0.1, 0.16, 0.08, 0.1, 0.28};

// Gives the next stage of a round its part of the progress bar.
class RoundProgress {
 public:
  RoundProgress(ScanRun& run, int round, int rounds)
      : mRun(run),
        mText("round " + std::to_string(round + 1) + "/" + std::to_string(rounds) + ", "),
        mFrom(static_cast<double>(round) / rounds),
        mWidth(1.0 / rounds) {}
  void next(const std::string& what = "") {
    const double share = kStageShares[mStage++] * mWidth;
    mRun.setStage(mText + what, mFrom, mFrom + share);
    mFrom += share;
  }

 private:
  ScanRun& mRun;
  std::string mText;
  double mFrom;
  double mWidth;
  std::size_t mStage = 0;
};

Result runRound(ScanRun& run, RestoreOnExit& restore, RoundProgress& progress) {
  progress.next();
  Result status = tuneGlobalThreshold(run);
  progress.next();
  if (status && !run.cancelled()) status = pixelStep(run, restore, runTdacTuning, PixelValue::Tdac);
  progress.next();
  if (status && !run.cancelled()) status = tuneGlobalFeedback(run);
  progress.next();
  if (status && !run.cancelled()) status = pixelStep(run, restore, runFdacTuning, PixelValue::Fdac);
  progress.next("again, ");
  if (status && !run.cancelled()) status = pixelStep(run, restore, runTdacTuning, PixelValue::Tdac);
  // The steps' own targets are means to the chain's end; the chain judges
  // itself below.
  run.clearMissedTarget();
  return status;
}

}  // namespace

Result runTuningChain(ScanRun& run, RestoreOnExit& restore) {
  ScanResult& r = run.result();
  const ScanSettings& s = run.settings();
  r.globalRegistersAfter = r.configuration.globalRegisters;
  PixelMap<std::uint8_t> tdacBefore, fdacBefore;
  Result status = run.target().readPixels(PixelValue::Tdac, tdacBefore);
  if (status) status = run.target().readPixels(PixelValue::Fdac, fdacBefore);
  if (!status) return status;
  const std::vector<int> window = checkWindow(s, r.electronsPerPulserStep);

  ChipConfiguration best;
  double bestDistance = std::numeric_limits<double>::infinity();
  std::size_t bestRound = 0;
  for (int round = 0; round < s.tuningRounds; ++round) {
    RoundProgress progress(run, round, s.tuningRounds);
    status = runRound(run, restore, progress);
    progress.next("check: ");
    if (status && !run.cancelled()) status = sweepThresholds(run, window);
    if (!status || run.cancelled()) break;
    TuningRound figures;
    const Spread threshold = spreadOf(r.threshold, r.scanned);
    const Spread tot = spreadOf(r.totMean, r.scanned);
    figures.thresholdMean = threshold.mean;
    figures.thresholdSigma = threshold.sigma;
    figures.totMean = tot.mean;
    figures.totSigma = tot.sigma;
    figures.gdac = static_cast<std::uint32_t>(gdacOf(r.globalRegistersAfter));
    figures.feedback = globalField(r.globalRegistersAfter, kFeedbackField);
    r.rounds.push_back(figures);
    const double distance = distanceInTolerances(figures, s, r.electronsPerPulserStep);
    // Another round only for a real step forward, not for the measurement's own jitter.
    const bool better = distance < kImprovement * bestDistance;
    if (better) {
      bestDistance = distance;
      bestRound = r.rounds.size();
      status = run.target().readConfiguration(best);
      if (!status) break;
    }
    if (distance <= 1 || !better) break;
  }
  r.tdacBefore = tdacBefore;
  r.fdacBefore = fdacBefore;
  if (!status || run.cancelled()) return status;
  if (bestRound == 0) {
    // Not one round gave a threshold and a ToT to judge by.
    const TuningRound& last = r.rounds.back();
    run.missedTarget(format("after %zu rounds the best (round %zu) has threshold %.1f e and ToT %.2f: no fit around "
                            "%.0f e or no hits",
                            r.rounds.size(), r.rounds.size(), last.thresholdMean, last.totMean, s.targetThreshold));
    return status;
  }

  r.tdacAfter = best.tdac;
  r.fdacAfter = best.fdac;
  r.globalRegistersAfter = best.globalRegisters;
  if (s.applyResult) {
    restore.leave(PixelValue::Tdac, best.tdac);
    restore.leave(PixelValue::Fdac, best.fdac);
    leaveChangedRegisters(r, restore);
  }
  if (bestDistance > 1) {
    const TuningRound& b = r.rounds[bestRound - 1];
    run.missedTarget(format("after %zu rounds the best (round %zu) has threshold %.1f e (%.0f +- %.0f wanted) and ToT %.2f "
                            "(%.1f +- %.2f wanted)",
                            r.rounds.size(), bestRound, b.thresholdMean, injectedTarget(s, r.electronsPerPulserStep),
                            s.thresholdTolerance * s.targetThreshold, b.totMean, s.targetTot, s.totTolerance));
  }
  return status;
}

std::string tuningChainSummary(const ScanResult& r) {
  const ScanSettings& s = r.settings;
  const int pulser = pulserDacForCharge(s.targetThreshold, r.electronsPerPulserStep);
  std::string text = summaryLine("target", format("%.0f e +- %.0f e (%.0f e injected, pulser %d), ToT %.1f +- %.2f at %.0f e",
                                                  s.targetThreshold, s.thresholdTolerance * s.targetThreshold,
                                                  pulser * r.electronsPerPulserStep, pulser, s.targetTot,
                                                  s.totTolerance, s.totCharge));
  for (std::size_t i = 0; i < r.rounds.size(); ++i) {
    const TuningRound& round = r.rounds[i];
    const std::string label = "round " + std::to_string(i + 1);
    text += summaryLine(label.c_str(), format("threshold %7.1f e spread %5.1f e, ToT %5.2f spread %4.2f, GDAC %u, PrmpVbpf %u",
                                              round.thresholdMean, round.thresholdSigma, round.totMean, round.totSigma,
                                              round.gdac, round.feedback));
  }
  text += trimLines("TDAC", r.tdacBefore, r.tdacAfter, r.scanned);
  text += trimLines("FDAC", r.fdacBefore, r.fdacAfter, r.scanned);
  return text;
}

}  // namespace fei4
