/*
 * Models one chip's analog response and the seeded random numbers behind it. On first use,
 * InjectionModel draws per-pixel thresholds, ToT gains and DAC slopes from the chip seed. On each
 * call it folds the global DACs and the pulser calibration into a Response once, then applies that
 * Response pixel by pixel through thresholdOf and totOf. Injection walks the selected, enabled
 * double columns and returns hits in column and row order. inject, noiseHits and hitTot share the
 * event stream mEvents, so their draws depend on the order of calls.
 */
#include "emulator/Injection.h"

#include <algorithm>
#include <cmath>

namespace {

// Dividing fF x mV (that is, aC) by this constant gives electrons.
constexpr double kElectronCharge_aC = 0.1602;  // fF x mV = 1 aC
constexpr int kStartUpTdac = 16;
// The global DACs of the start-up image, where the curves are 1.
constexpr int kStartUpThresholdDac = 130;  // Vthin_AltCoarse 0, Vthin_AltFine 130
constexpr int kStartUpFeedbackDac = 30;    // PrmpVbpf
constexpr int kCoarseInFineSteps = 256;
constexpr double kThresholdDacOffset = 20;
constexpr double kFeedbackDacOffset = 20;
constexpr double kDacSlopeSpread = 0.05;
constexpr int kStartUpFdac = 8;
// ToT: 16 ke above a 3 ke threshold gives ToT 10 at FDAC 8, as a tuned chip.
constexpr double kElectronsPerTot = 1300;
constexpr double kTotGainSpread = 0.05;
// FDAC: each step more feedback current, shorter pulses.
constexpr double kFdacEffectPerStep = 0.06;
constexpr double kMinimumTdacStep = 10;
constexpr int kNoiseTotMax = 4;

// Mixes a 64-bit seed into a spread-out value, so that the chip seed, and the seed XORed with
// different constants, start separate Mersenne Twister streams.
std::uint64_t splitMix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

}  // namespace

// With the default sigma of 150 the step is 37.5 e. A sigma of 20 would give 5 e, which is raised
// to the 10 e floor.
double AnalogSettings::tdacStep() const { return std::max(thresholdSigma / 4, kMinimumTdacStep); }

double ChipCalibration::charge(int pulserDac, bool largeCapacitor, bool smallCapacitor) const {
  const double capacitance =
      (largeCapacitor ? largeCapacitor_fF : 0.0) + (smallCapacitor ? smallCapacitor_fF : 0.0);
  // For example, with the default calibration, PlsrDAC 100 and only the large capacitor, 3.8 x 150
  // / 0.1602 is about 3558 electrons. With no capacitor connected the charge is 0.
  return capacitance * (pulserOffset_mV + pulserSlope_mV * pulserDac) / kElectronCharge_aC;
}

double electronsPerPulserStep(bool largeCapacitor, bool smallCapacitor) {
  // This is the charge at PlsrDAC 1 under the default calibration. Its offset is 0, so this equals
  // the charge per step.
  return ChipCalibration{}.charge(1, largeCapacitor, smallCapacitor);
}

double thresholdScale(int coarse, int fine) {
  // At the start-up image (coarse 0, fine 130) this gives (130 + 20) / 150 = 1; fine 0 gives 20 /
  // 150.
  const double dac = kCoarseInFineSteps * coarse + fine;
  return (dac + kThresholdDacOffset) / (kStartUpThresholdDac + kThresholdDacOffset);
}

double feedbackScale(int prmpVbpf) {
  // PrmpVbpf 30 gives 1 and PrmpVbpf 80 gives 2.
  return (prmpVbpf + kFeedbackDacOffset) / (kStartUpFeedbackDac + kFeedbackDacOffset);
}

// ---- random draws ---------------------------------------------------------

double Random::uniform() { return static_cast<double>(mEngine() >> 11) * 0x1.0p-53; }

double Random::gaussian() {
  // Box-Muller; 1 - u keeps the logarithm finite.
  const double u = 1.0 - uniform();
  const double v = uniform();
  return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * v);
}

// Calls alternate. One call draws a fresh pair and returns the cosine value; the next call returns
// the kept sine value.
double Random::gaussianOfPair() {
  if (mHaveSecond) {
    mHaveSecond = false;
    return mSecondOfPair;
  }
  const double u = 1.0 - uniform();
  const double v = uniform();
  const double radius = std::sqrt(-2.0 * std::log(u));
  const double angle = 2.0 * M_PI * v;
  mSecondOfPair = radius * std::sin(angle);
  mHaveSecond = true;
  return radius * std::cos(angle);
}

// Truncates uniform() x bound, giving 0 .. bound - 1 for a positive bound and 0 for a bound of 0.
int Random::below(int bound) { return static_cast<int>(uniform() * bound); }

// A non-positive mean gives 0, and a mean above 50 uses a rounded normal approximation clamped at
// 0. Otherwise uniforms are multiplied until the product falls to e^-mean, and the number of
// factors after the first is the result.
long Random::poisson(double mean) {
  if (mean <= 0) return 0;
  if (mean > 50) return std::max(0L, std::lround(mean + std::sqrt(mean) * gaussian()));
  const double limit = std::exp(-mean);
  long count = 0;
  for (double product = uniform(); product > limit; product *= uniform()) ++count;
  return count;
}

// ---- injection ------------------------------------------------------------

InjectionModel::InjectionModel(const AnalogSettings& settings, std::uint64_t chipSeed, ChipCalibration calibration)
    : mSettings(settings),
      mCalibration(calibration),
      mChipSeed(chipSeed),
      mEvents(splitMix(chipSeed ^ 0x5EEDULL)) {}

// Pixel addresses are 1-based. Rows of a column are contiguous, so column 1 row 1 is index 0 and
// column 2 row 1 is index kRows.
std::size_t InjectionModel::index(PixelAddress pixel) const {
  return static_cast<std::size_t>((pixel.column - 1) * PixelMatrix::kRows + (pixel.row - 1));
}

void InjectionModel::drawPixels() {
  // Runs only once: a filled threshold vector means all four per-pixel vectors have been drawn.
  if (!mThresholdAtTdac16.empty()) return;
  Random pixels(splitMix(mChipSeed));
  const std::size_t count = static_cast<std::size_t>(PixelMatrix::kColumns * PixelMatrix::kRows);
  mThresholdAtTdac16.resize(count);
  mTotGain.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    mThresholdAtTdac16[i] =
        static_cast<float>(mSettings.thresholdMean + mSettings.thresholdSigma * pixels.gaussian());
    // ToT gain is kept at 0.5 or above, so a far-tail draw cannot make a pixel's ToT unit tiny or
    // negative.
    mTotGain[i] = static_cast<float>(std::max(0.5, 1.0 + kTotGainSpread * pixels.gaussian()));
  }
  // Drawn from a stream of their own, so that the thresholds and gains at
  // the start-up DACs stay what the same seed always gave.
  Random slopes(splitMix(mChipSeed ^ 0xDAC5ULL));
  mThresholdDacSlope.resize(count);
  mFeedbackDacSlope.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    mThresholdDacSlope[i] = static_cast<float>(1.0 + kDacSlopeSpread * slopes.gaussian());
    mFeedbackDacSlope[i] = static_cast<float>(1.0 + kDacSlopeSpread * slopes.gaussian());
  }
}

InjectionModel::Response InjectionModel::responseTo(const FrontEndSettings& settings) const {
  Response response;
  response.thresholdScaleLessOne = thresholdScale(settings.thresholdCoarse, settings.thresholdFine) - 1.0;
  response.feedbackScaleLessOne = feedbackScale(settings.feedbackCurrent) - 1.0;
  response.tdacStep = mSettings.tdacStep();
  // Index bit 1 selects the large capacitor and bit 0 the small one, so charge[0] is 0 and
  // charge[3] uses both.
  for (int capacitors = 0; capacitors < 4; ++capacitors)
    response.charge[capacitors] = mCalibration.charge(settings.pulserDac, capacitors & 2, capacitors & 1);
  return response;
}

// For example, at the start-up DACs the scale is 1. A pixel drawn at 3000 e with TDAC 20 and a
// 37.5 e step then sits at 3000 - 4 x 37.5 = 2850 e.
double InjectionModel::thresholdOf(std::size_t i, int tdac, const Response& response) const {
  // The pixel's own curve: the chip's, its distance from 1 scaled by the
  // pixel's slope, so that at the start-up DACs every pixel has its base.
  const double scale = 1.0 + mThresholdDacSlope[i] * response.thresholdScaleLessOne;
  // A larger TDAC gives a lower threshold.
  return mThresholdAtTdac16[i] * scale - (tdac - kStartUpTdac) * response.tdacStep;
}

int InjectionModel::totOf(std::size_t i, double charge, double threshold, int fdac,
                          const Response& response) const {
  // A charge at or below threshold gives no hit, reported as ToT 0.
  if (charge <= threshold) return 0;
  const double feedback = 1.0 + mFeedbackDacSlope[i] * response.feedbackScaleLessOne;
  // For example, gain 1, start-up feedback and FDAC 8 give 1300 e per unit, so 16000 e against a
  // 3000 e threshold gives ToT 10. FDAC 10 raises the unit to 1456 e, giving ToT 9.
  const double electronsPerTot = kElectronsPerTot * mTotGain[i] * feedback *
                                 (1.0 + kFdacEffectPerStep * (fdac - kStartUpFdac));
  return std::max(1, static_cast<int>(std::lround((charge - threshold) / electronsPerTot)));
}

double InjectionModel::threshold(PixelAddress pixel, int tdac, const FrontEndSettings& settings) {
  drawPixels();
  return thresholdOf(index(pixel), tdac, responseTo(settings));
}

int InjectionModel::timeOverThreshold(PixelAddress pixel, double charge, double threshold, int fdac,
                                      const FrontEndSettings& settings) {
  drawPixels();
  return totOf(index(pixel), charge, threshold, fdac, responseTo(settings));
}

int InjectionModel::hitTot(const PixelMatrix& pixels, PixelAddress pixel, double charge,
                           const FrontEndSettings& settings) {
  drawPixels();
  const Response response = responseTo(settings);
  const std::size_t i = index(pixel);
  const double threshold = thresholdOf(i, pixels.tdac(pixel), response);
  return totOf(i, charge + mSettings.noise * mEvents.gaussianOfPair(), threshold, pixels.fdac(pixel), response);
}

std::vector<Hit> InjectionModel::inject(const PixelMatrix& pixels, const FrontEndSettings& settings) {
  std::vector<Hit> hits;
  // Digital injection needs neither the pixel draws nor a Response, so it leaves them untouched.
  if (!settings.digitalInjection) drawPixels();
  const Response response = settings.digitalInjection ? Response{} : responseTo(settings);
  for (int dc : selectedDoubleColumns(settings.colprMode, settings.colprAddress)) {
    if (settings.doubleColumnDisabled(dc)) continue;
    const std::size_t first = hits.size();
    if (settings.digitalInjection)
      injectDigital(dc, pixels, settings, hits);
    else
      injectAnalog(dc, pixels, response, hits);
    // The DC's hits come by shift-register position: the left column from
    // row 336 down, then the right column up. Turning the left column's
    // round gives them in column and row order, so the readout's sort
    // finds them sorted.
    const auto leftEnd = std::find_if(hits.begin() + static_cast<long>(first), hits.end(),
                                      [dc](const Hit& hit) { return hit.column == 2 * dc + 2; });
    // leftEnd is the first hit in the right column, 2 x dc + 2. If the right column has no hits,
    // the whole run is reversed.
    std::reverse(hits.begin() + static_cast<long>(first), leftEnd);
  }
  return hits;
}

void InjectionModel::injectDigital(int dc, const PixelMatrix& pixels, const FrontEndSettings& settings,
                                   std::vector<Hit>& hits) {
  DoubleColumnBits fired = pixels.shiftRegisterPlane(dc);
  const DoubleColumnBits& enabled = pixels.latchPlane(PixelMatrix::kEnable, dc);
  for (std::size_t w = 0; w < fired.words.size(); ++w) fired.words[w] &= enabled.words[w];
  const int tot = std::max(1, settings.calPulseWidth);
  fired.forEachSet([&](int position) {
    const PixelAddress pixel = PixelMatrix::pixelAt(dc, position);
    hits.push_back({pixel.column, pixel.row, tot});
  });
}

void InjectionModel::injectAnalog(int dc, const PixelMatrix& pixels, const Response& response,
                                  std::vector<Hit>& hits) {
  const DoubleColumnBits& large = pixels.latchPlane(PixelMatrix::kLargeCap, dc);
  const DoubleColumnBits& small = pixels.latchPlane(PixelMatrix::kSmallCap, dc);
  DoubleColumnBits injected = pixels.latchPlane(PixelMatrix::kEnable, dc);
  // A pixel gets charge only if it is enabled and connected to at least one capacitor, so the loop
  // below never uses charge[0].
  for (std::size_t w = 0; w < injected.words.size(); ++w)
    injected.words[w] &= large.words[w] | small.words[w];
  injected.forEachSet([&](int position) {
    const PixelAddress pixel = PixelMatrix::pixelAt(dc, position);
    const int capacitors = (large.get(position) ? 2 : 0) | (small.get(position) ? 1 : 0);
    const double charge = response.charge[capacitors] + mSettings.noise * mEvents.gaussianOfPair();
    const std::size_t i = index(pixel);
    const double pixelThreshold = thresholdOf(i, pixels.tdacAt(dc, position), response);
    const int tot = totOf(i, charge, pixelThreshold, pixels.fdacAt(dc, position), response);
    if (tot > 0) hits.push_back({pixel.column, pixel.row, tot});
  });
}

std::vector<std::pair<int, Hit>> InjectionModel::noiseHits(const PixelMatrix& pixels,
                                                           const FrontEndSettings& settings,
                                                           int bunchCrossings) {
  std::vector<std::pair<int, Hit>> hits;
  // The BC offset and the ToT are drawn before the checks, so each fired pixel takes two draws
  // from mEvents whether it is kept or dropped.
  auto fire = [&](const PixelAddress& pixel) {
    const int offset = mEvents.below(bunchCrossings);
    const int tot = 1 + mEvents.below(kNoiseTotMax);
    if (settings.doubleColumnDisabled(PixelMatrix::doubleColumnOf(pixel.column))) return;
    if (!pixels.latch(PixelMatrix::kEnable, pixel)) return;
    hits.push_back({offset, {pixel.column, pixel.row, tot}});
  };
  // Listed noisy pixels fire on every call, before any random hits.
  for (const auto& [column, row] : mSettings.noisyPixels) fire(PixelAddress{column, row});
  if (mSettings.noiseHitsPerTrigger <= 0) return hits;
  // Poisson hits over every pixel, thinned to the pixels that are read out.
  const long count =
      mEvents.poisson(mSettings.noiseHitsPerTrigger * PixelMatrix::kColumns * PixelMatrix::kRows);
  for (long i = 0; i < count; ++i) {
    // Each random hit picks its column and row independently, so the same pixel may be drawn more
    // than once.
    fire(PixelAddress{1 + mEvents.below(PixelMatrix::kColumns), 1 + mEvents.below(PixelMatrix::kRows)});
  }
  return hits;
}

int totCode(int tot, int hitDiscConfig) {
  // For example, with HitDiscCnfg 2, ToT 0 gives 15, ToT 2 gives 14, ToT 5 gives 2, and ToT 20 is
  // capped at 13.
  if (tot <= 0) return 15;
  if (tot <= hitDiscConfig) return 14;
  return std::min(tot - hitDiscConfig - 1, 13);
}
