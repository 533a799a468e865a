/*
 * Holds the bookkeeping a scan run shares. The constructor makes one pixel list per mask step and
 * clears result.scanned. enablePixels fills the taking-part map and those lists, which
 * markMeasured, stepPixels and takesPart read, so it must run first. stepDone turns step counts,
 * or the stage given by setStage, into a progress fraction. keep stores hits and records up to
 * settings.maxStoredHits.
 */
#include "scan/ScanRun.h"

#include <algorithm>

namespace fei4 {

Result checkWhole(const PixelMap<std::uint8_t>& map, const char* what, bool mayBeEmpty) {
  const std::size_t n = map.values().size();
  // Only a full matrix passes, or an empty map when mayBeEmpty; any other size fails and reports
  // the count received.
  if (n == static_cast<std::size_t>(kPixels) || (mayBeEmpty && n == 0)) return Result::success();
  return Result::failed(std::string("the chip answered with ") + std::to_string(n) + " " + what +
                         " values, not 26880");
}

std::string stepText(const char* what, int step, int steps) {
  // step is zero-based, so step 2 of 8 reads "… mask step 3/8".
  return std::string(what) + " mask step " + std::to_string(step + 1) + "/" + std::to_string(steps);
}

ScanRun::ScanRun(ScanTarget& target, const ScanControl& control, ScanResult& result)
    : mTarget(target),
      mControl(control),
      mResult(result),
      mTakesPart(0),
      mStepPixels(result.settings.maskSteps) {
  mResult.scanned = PixelMap<std::uint8_t>(0);
}

bool ScanRun::cancelRequested() {
  if (!mCancelled && mControl.cancel != nullptr && mControl.cancel->load()) mCancelled = true;
  return mCancelled;
}

void ScanRun::stepDone(const std::string& text) {
  ++mResult.stepsDone;
  // A stepFinished callback that returns false cancels the run just as the cancel flag does.
  if (mControl.stepFinished && !mControl.stepFinished(mResult)) mCancelled = true;
  if (!mControl.progress) return;
  double fraction = mResult.stepsTotal > 0
                        ? std::min(1.0, static_cast<double>(mResult.stepsDone) / mResult.stepsTotal)
                        : 1.0;
  if (mStaged) {
    // The stage's plan is the steps added since setStage, kept at least 1 to avoid dividing by
    // zero. Example: for stage 0.5..0.8 with 10 planned steps and 4 done, the fraction is 0.5 +
    // 0.3 × 0.4 = 0.62.
    const int planned = std::max(1, mResult.stepsTotal - mStageStepsTotal);
    const double inStage = std::min(1.0, static_cast<double>(mResult.stepsDone - mStageStepsDone) / planned);
    fraction = mStageFrom + (mStageTo - mStageFrom) * inStage;
  }
  // Never backwards, also where a stage planned fewer steps than it took.
  mShownFraction = std::max(mShownFraction, fraction);
  mControl.progress(mShownFraction, mStage + text);
}

void ScanRun::setStage(const std::string& stage, double from, double to) {
  mStage = stage;
  mStaged = true;
  mStageFrom = from;
  mStageTo = to;
  mStageStepsDone = mResult.stepsDone;
  mStageStepsTotal = mResult.stepsTotal;
}

Result ScanRun::enablePixels() {
  const ScanSettings& s = settings();
  const PixelMap<std::uint8_t>& chipMask = mResult.configuration.enable;
  const bool useChipMask = s.useChipEnableMask && !chipMask.empty();
  PixelMap<std::uint8_t> enable(0);
  forEachPixel(s.region, [&](int column, int row) {
    // A pixel outside the chip's own mask is skipped entirely, neither enabled nor listed under
    // any mask step.
    if (useChipMask && !chipMask.at(column, row)) return;
    enable.at(column, row) = 1;
    mTakesPart.at(column, row) = 1;
    const int step = MaskStep::stepOfPixel(column, row, s.maskSteps);
    mStepPixels[step].push_back(PixelMap<std::uint8_t>::index(column, row));
  });
  return mTarget.writePixels(PixelValue::Enable, enable);
}

void ScanRun::markMeasured(int step) {
  for (std::size_t index : mStepPixels[step]) mResult.scanned.values()[index] = 1;
}

Result ScanRun::prepareInjection(int step, int pulserDac) {
  // mSelectedStep starts at -1 and changes only after a successful select, so a failed select is
  // retried on the next call.
  if (step != mSelectedStep) {
    MaskStep mask{step, settings().maskSteps, settings().region};
    Result status = mTarget.selectMaskStep(mask);
    if (!status) return status;
    mSelectedStep = step;
  }
  if (pulserDac >= 0 && pulserDac != mPulserDac) {
    Result status = mTarget.setPulserDac(pulserDac);
    if (!status) return status;
    mPulserDac = pulserDac;
  }
  return Result::success();
}

bool ScanRun::takesPart(const Hit& hit, int step, bool injected, std::size_t& index) const {
  if (hit.column < 1 || hit.column > kColumns || hit.row < 1 || hit.row > kRows) return false;
  index = PixelMap<std::uint8_t>::index(hit.column, hit.row);
  if (!mTakesPart.values()[index]) return false;
  // Random-trigger readouts accept any taking-part pixel. Injected ones also require the pixel to
  // belong to this mask step.
  return !injected || MaskStep::stepOfPixel(hit.column, hit.row, settings().maskSteps) == step;
}

void ScanRun::keep(const Readout& readout, int step, int pulserDac) {
  mResult.totalHits += readout.hits.size();
  mResult.totalRecords += readout.records.size();
  const std::size_t limit = settings().maxStoredHits;
  for (const Hit& hit : readout.hits) {
    if (mResult.hits.size() >= limit) break;
    // Storing stops at the limit while totalHits still counts every hit. A negative pulserDac is
    // stored as 0.
    mResult.hits.push_back(StoredHit{static_cast<std::uint16_t>(step),
                                     static_cast<std::uint16_t>(std::max(pulserDac, 0)), hit.column, hit.row,
                                     hit.tot});
  }
  // The min keeps the subtraction from wrapping if rawRecords already exceeds the limit.
  const std::size_t room = limit - std::min(limit, mResult.rawRecords.size());
  const std::size_t take = std::min(room, readout.records.size());
  mResult.rawRecords.insert(mResult.rawRecords.end(), readout.records.begin(),
                            readout.records.begin() + static_cast<std::ptrdiff_t>(take));
}

}  // namespace fei4
