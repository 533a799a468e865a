#ifndef SCAN_SCANRUN_H
#define SCAN_SCANRUN_H

// The machinery the scans share (internal to the library): progress and
// cancellation, the pixels taking part, mask stepping and the routing of
// the hits that come back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scan/ScanResult.h"
#include "scan/Scans.h"

namespace fei4 {

// A map the chip answered with must cover the matrix; an empty one means
// "not known" when mayBeEmpty (the snapshot may leave latches out).
Result checkWhole(const PixelMap<std::uint8_t>& map, const char* what, bool mayBeEmpty);

// "<what> mask step 3/8", the progress text of a step.
std::string stepText(const char* what, int step, int steps);

class ScanRun {
 public:
  ScanRun(ScanTarget& target, const ScanControl& control, ScanResult& result);

  ScanTarget& target() { return mTarget; }
  ScanResult& result() { return mResult; }
  const ScanSettings& settings() const { return mResult.settings; }

  // Checked between steps; once seen, it stays set.
  bool cancelRequested();
  bool cancelled() const { return mCancelled; }
  // Adds steps to the plan: a scan adds its steps once, the tuning chain
  // adds each stage's as it reaches it.
  void addPlannedSteps(int steps) { mResult.stepsTotal += steps; }

  // A tuning that ran to its end but missed its target says how far it got;
  // the scan then ends "did not converge". Empty while on target.
  void missedTarget(const std::string& howFar) {
    if (mConvergence.empty()) mConvergence = howFar;
  }
  void clearMissedTarget() { mConvergence.clear(); }
  const std::string& convergence() const { return mConvergence; }
  // One unit of work finished: counts it and reports progress.
  void stepDone(const std::string& text);
  // A scan made of stages (the tuning chain) names the stage under way
  // before every progress text ("round 2/3, ") and gives it the part
  // from..to of the progress bar, which the stage's own steps then fill,
  // however many it plans.
  void setStage(const std::string& stage, double from, double to);

  // Writes the enable mask for the scan (the region, limited to the chip's
  // own mask when settings ask for it) and records which pixels take part.
  Result enablePixels();
  // Indices of the taking-part pixels that mask step k injects.
  const std::vector<std::size_t>& stepPixels(int step) const { return mStepPixels[step]; }
  int maskSteps() const { return static_cast<int>(mStepPixels.size()); }
  // Marks the pixels of step k as measured (result.scanned).
  void markMeasured(int step);

  // Routes the hits of one readout: a hit of a taking-part pixel (that
  // mask step `step` injected, when `injected`) goes to onHit(index, tot),
  // every other one counts as a stray. Keeps hits and records for the file.
  template <typename OnHit>
  Result collect(const Readout& readout, int step, int pulserDac, bool injected, OnHit&& onHit) {
    keep(readout, step, pulserDac);
    for (const scans::Hit& hit : readout.hits) {
      std::size_t index = 0;
      if (!takesPart(hit, step, injected, index)) {
        ++mResult.strayHits;
        continue;
      }
      onHit(index, hit.tot);
    }
    return Result::success();
  }

  // Injects settings.injections times at mask step `step` with the pulser
  // at `pulserDac` (-1: leave the pulser alone), selecting the step and
  // setting the pulser only when they change, and routes the hits.
  template <typename OnHit>
  Result injectStep(int step, int pulserDac, OnHit&& onHit) {
    Result status = prepareInjection(step, pulserDac);
    if (!status) return status;
    Readout readout;
    status = mTarget.inject(settings().injections, readout);
    if (!status) return status;
    return collect(readout, step, pulserDac, true, onHit);
  }

 private:
  Result prepareInjection(int step, int pulserDac);
  bool takesPart(const scans::Hit& hit, int step, bool injected, std::size_t& index) const;
  void keep(const Readout& readout, int step, int pulserDac);

  ScanTarget& mTarget;
  const ScanControl& mControl;
  ScanResult& mResult;
  bool mCancelled = false;
  std::string mConvergence;
  std::string mStage;
  double mShownFraction = 0;
  bool mStaged = false;
  double mStageFrom = 0;
  double mStageTo = 1;
  int mStageStepsDone = 0;
  int mStageStepsTotal = 0;
  int mSelectedStep = -1;
  int mPulserDac = -1;
  PixelMap<std::uint8_t> mTakesPart;
  std::vector<std::vector<std::size_t>> mStepPixels;
};

}  // namespace fei4

#endif
