/*
 * Simulates a chip as a scan target. Each pixel gets a threshold, noise, ToT and GDAC gain drawn
 * from the model's normal distributions, and a configuration image is kept that scans read and
 * write. threshold() and tot() combine these draws with the cached global DACs and the pixel's
 * TDAC or FDAC. inject() needs a mask step selected first. In analog mode it hits each selected
 * pixel with a probability set by charge against threshold, and in digital mode on every
 * injection. trigger() adds noise hits over all enabled pixels, and countCall() lets a model fail
 * one chosen call.
 */
#include "scan/FakeScanTarget.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "scan/GlobalDacs.h"

namespace fei4 {

namespace {

// writeConfiguration rejects any image that does not have exactly this many registers.
constexpr int kGlobalRegisters = 36;

// The standard normal CDF: z = 0 gives 0.5, and z = 1 gives about 0.84.
double normalCdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

// A data record for one hit: column, row, the hit's ToT code (HitDiscCnfg 0:
// code = ToT - 1, at most 13) and "no hit" (15) for the row below.
std::uint32_t dataRecord(int column, int row, int tot) {
  // ToT 5 gives code 4, ToT 1 gives code 0, and ToT 16 is cut to code 13.
  const int code = std::clamp(tot - 1, 0, 13);
  return (static_cast<std::uint32_t>(column) << 17) | (static_cast<std::uint32_t>(row) << 8) |
         (static_cast<std::uint32_t>(code) << 4) | 0xFu;
}

}  // namespace

FakeScanTarget::FakeScanTarget(const FakeChipModel& model)
    : mModel(model),
      mThreshold(kPixels),
      mNoise(kPixels),
      mTot(kPixels),
      mGdacGain(kPixels),
      mNoisy(kPixels, 0),
      mRandom(model.seed) {
  mConfiguration.globalRegisters.assign(kGlobalRegisters, 0);
  mConfiguration.globalRegisters[25] = 210 << 8;  // a trigger latency, so the image is not all zero
  // The startup GDAC and feedback become the references for threshold() and tot(), so the drawn
  // values hold until a scan changes these DACs.
  for (const char* field : {kThresholdCoarseField, kThresholdFineField, kFeedbackField})
    setGlobalField(mConfiguration.globalRegisters, field, startupField(field));
  mStartupGdac = startupGdac();
  mStartupFeedback = static_cast<int>(startupField(kFeedbackField));
  readGlobalDacs();
  // TDAC 16 and FDAC 8 are the points that threshold() and tot() subtract, so the default maps
  // leave the drawn values unchanged.
  mConfiguration.enable = PixelMap<std::uint8_t>(1);
  mConfiguration.tdac = PixelMap<std::uint8_t>(16);
  mConfiguration.fdac = PixelMap<std::uint8_t>(8);
  mConfiguration.largeCapacitor = PixelMap<std::uint8_t>(1);
  mConfiguration.smallCapacitor = PixelMap<std::uint8_t>(1);
  mConfiguration.hitBus = PixelMap<std::uint8_t>(0);
  std::normal_distribution<double> threshold(model.thresholdMean, model.thresholdSigma);
  std::normal_distribution<double> noise(model.noiseMean, model.noiseSigma);
  std::normal_distribution<double> tot(model.totMean, model.totSigma);
  for (int p = 0; p < kPixels; ++p) {
    mThreshold[p] = threshold(mRandom);
    // A noise of at least 1 keeps the division in inject() away from zero and negative values.
    mNoise[p] = std::max(1.0, noise(mRandom));
    mTot[p] = tot(mRandom);
  }
  // A generator of its own: the draws above stay what they were before the
  // global DACs were modelled.
  std::mt19937_64 gains(model.seed + 1);
  std::normal_distribution<double> gain(1.0, model.gdacGainSigma);
  for (double& g : mGdacGain) g = gain(gains);
  // Noisy pixels outside columns 1..80 and rows 1..336 are ignored.
  for (const auto& [column, row] : model.noisyPixels) {
    if (column >= 1 && column <= kColumns && row >= 1 && row <= kRows) {
      mNoisy[PixelMap<std::uint8_t>::index(column, row)] = 1;
    }
  }
}

void FakeScanTarget::readGlobalDacs() {
  // These cached values must be read again after each change to the global registers. The
  // constructor and writeConfiguration do this.
  mGdac = gdacOf(mConfiguration.globalRegisters);
  mFeedback = static_cast<int>(globalField(mConfiguration.globalRegisters, kFeedbackField));
}

double FakeScanTarget::threshold(int column, int row) const {
  const std::size_t p = PixelMap<float>::index(column, row);
  // With a gain of 1.0, 20 e per step and a GDAC 5 steps above startup, the threshold rises by 100
  // e.
  const double global = mGdacGain[p] * mModel.electronsPerGdacStep * (mGdac - mStartupGdac);
  // Each TDAC step above 16 lowers the threshold by tdacStep, and the result never drops below
  // minimumThreshold.
  const double value = mThreshold[p] + global - mModel.tdacStep * (mConfiguration.tdac.values()[p] - 16);
  return std::max(value, mModel.minimumThreshold);
}

double FakeScanTarget::tot(int column, int row) const {
  const std::size_t p = PixelMap<float>::index(column, row);
  // The factor is 1 at the startup feedback. With a startup of 20, an offset of 0 and a feedback
  // of 40 it is 0.5, which halves the ToT.
  const double feedback = (mStartupFeedback + mModel.feedbackOffset) / (mFeedback + mModel.feedbackOffset);
  return (mTot[p] - mModel.totPerFdac * (mConfiguration.fdac.values()[p] - 8)) * feedback;
}

Result FakeScanTarget::readConfiguration(ChipConfiguration& out) {
  out = mConfiguration;
  return Result::success();
}

Result FakeScanTarget::writeConfiguration(const ChipConfiguration& configuration) {
  // Any gap fails the whole write and leaves the old image untouched.
  bool whole = configuration.globalRegisters.size() == kGlobalRegisters;
  for (const ConfigurationLatch& latch : kConfigurationLatches)
    whole = whole && (configuration.*latch.map).values().size() == kPixels;
  if (!whole) return Result::failed("configuration incomplete: 36 global registers and every pixel latch needed");
  mConfiguration = configuration;
  readGlobalDacs();
  return Result::success();
}

PixelMap<std::uint8_t>* FakeScanTarget::pixels(PixelValue which) {
  switch (which) {
    case PixelValue::Enable:
      return &mConfiguration.enable;
    case PixelValue::Tdac:
      return &mConfiguration.tdac;
    case PixelValue::Fdac:
      return &mConfiguration.fdac;
  }
  return nullptr;
}

Result FakeScanTarget::readPixels(PixelValue which, PixelMap<std::uint8_t>& out) {
  out = *pixels(which);
  return Result::success();
}

Result FakeScanTarget::writePixels(PixelValue which, const PixelMap<std::uint8_t>& values) {
  if (values.values().size() != kPixels) return Result::failed("pixel map must hold 26880 values");
  // Every value is checked before any is stored, so a rejected map changes nothing.
  const int maximum = which == PixelValue::Enable ? 1 : which == PixelValue::Tdac ? 31 : 15;
  for (std::uint8_t v : values.values()) {
    if (v > maximum) return Result::failed("pixel value " + std::to_string(v) + " out of range");
  }
  *pixels(which) = values;
  return Result::success();
}

Result FakeScanTarget::setInjectionMode(InjectionMode mode) {
  mMode = mode;
  return Result::success();
}

Result FakeScanTarget::setPulserDac(int dac) {
  if (dac < 0 || dac > 1023) return Result::failed("pulser DAC " + std::to_string(dac) + " out of range");
  mPulserDac = dac;
  return Result::success();
}

Result FakeScanTarget::selectMaskStep(const MaskStep& step) {
  if (step.count < 1 || step.index < 0 || step.index >= step.count || !step.region.valid()) {
    return Result::failed("bad mask step");
  }
  mStep = step;
  mStepSelected = true;
  return Result::success();
}

Result FakeScanTarget::countCall() {
  ++mCalls;
  // A failingCall of zero or less never fails. Otherwise only the call whose number matches fails,
  // and later calls succeed again.
  if (mModel.failingCall > 0 && mCalls == mModel.failingCall) {
    return Result::failed("no reply from the board (call " + std::to_string(mCalls) + ")");
  }
  return Result::success();
}

int FakeScanTarget::drawTot(int column, int row, double charge) {
  // Digital injection gives the model's fixed ToT, with no jitter.
  if (mMode == InjectionMode::Digital) return mModel.digitalTot;
  std::normal_distribution<double> jitter(0.0, mModel.totJitter);
  // The ToT scales with charge over totReferenceCharge: a pixel ToT of 8 at twice the reference
  // charge gives about 16, kept within 1..16.
  const double value = tot(column, row) * charge / mModel.totReferenceCharge + jitter(mRandom);
  return std::clamp(static_cast<int>(std::lround(value)), 1, 16);
}

void FakeScanTarget::addHits(int column, int row, int hits, Readout& out, double charge) {
  for (int h = 0; h < hits; ++h) {
    const int tot = drawTot(column, row, charge);
    out.hits.push_back(Hit{static_cast<std::uint8_t>(column), static_cast<std::uint16_t>(row),
                           static_cast<std::uint8_t>(tot)});
    if (mModel.keepRecords) out.records.push_back(dataRecord(column, row, tot));
  }
}

Result FakeScanTarget::inject(int count, Readout& out) {
  // The call is counted before its arguments are checked, so a rejected call still uses up a call
  // number.
  Result status = countCall();
  if (!status) return status;
  if (count < 0) return Result::failed("negative injection count");
  if (!mStepSelected) return Result::failed("no mask step selected");
  const double charge = mPulserDac * mModel.electronsPerStep;
  forEachPixel(mStep.region, [&](int column, int row) {
    if (!mStep.selects(column, row) || !mConfiguration.enable.at(column, row)) return;
    int hits = count;
    if (mMode == InjectionMode::Analog) {
      // When the charge equals the threshold, p is 0.5, so 100 injections give about 50 hits. One
      // noise sigma above the threshold, p is about 0.84.
      const double p = normalCdf((charge - threshold(column, row)) / noise(column, row));
      hits = std::binomial_distribution<int>(count, p)(mRandom);
    }
    addHits(column, row, hits, out, charge);
  });
  return Result::success();
}

Result FakeScanTarget::trigger(int count, Readout& out) {
  Result status = countCall();
  if (!status) return status;
  if (count < 0) return Result::failed("negative trigger count");
  // Ignores the mask step and the injection mode: every enabled pixel in the default region may
  // give noise hits.
  forEachPixel(PixelRegion{}, [&](int column, int row) {
    if (!mConfiguration.enable.at(column, row)) return;
    const double p = isNoisy(column, row) ? mModel.noisyHitProbability : mModel.quietHitProbability;
    // Pixels whose probability is zero or negative are skipped before the binomial draw.
    if (p <= 0) return;
    const int hits = std::binomial_distribution<int>(count, p)(mRandom);
    // Noise hits are small: ToT of a charge just above the threshold.
    addHits(column, row, hits, out, threshold(column, row) * 1.1);
  });
  return Result::success();
}

}  // namespace fei4
