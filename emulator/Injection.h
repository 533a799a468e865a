#ifndef EMULATOR_INJECTION_H
#define EMULATOR_INJECTION_H

#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "emulator/FrontEndSettings.h"
#include "emulator/PixelMatrix.h"

// One chip's charge calibration, the truth a host's calibration should
// find: injection capacitors and the pulser's voltage per PlsrDAC step.
struct ChipCalibration {
  double smallCapacitor_fF = 1.9;
  double largeCapacitor_fF = 3.8;
  double pulserSlope_mV = 1.5;   // per PlsrDAC step
  double pulserOffset_mV = 0.0;  // at PlsrDAC 0

  // Charge of one injection: the connected capacitors times the pulser's
  // voltage, C x (offset + slope x PlsrDAC) / 0.1602 aC.
  double charge(int pulserDac, bool largeCapacitor, bool smallCapacitor) const;
};

// The analog behaviour of the emulated pixels, chosen on the command line.
struct AnalogSettings {
  double thresholdMean = 3000;     // electrons, with TDAC 16 in every pixel
  double thresholdSigma = 150;     // pixel-to-pixel spread, electrons
  double noise = 100;              // electrons, drawn afresh for every injection
  double noiseHitsPerTrigger = 0;  // random hits per pixel per trigger
  // Pixels (column, row) that fire once on every trigger besides.
  std::vector<std::pair<int, int>> noisyPixels;
  std::uint64_t seed = 1;
  // Calibration truth by channel; a channel not named has the defaults.
  std::map<int, ChipCalibration> calibrations;

  // Threshold shift per TDAC step: a quarter of the spread (at least 10 e),
  // so the 31 steps span about +-4 sigma and a tuning can bring the spread
  // down to a few electrons.
  double tdacStep() const;
};

// Charge per PlsrDAC step of the default calibration: C x 1.5 mV / 0.1602
// with 3.8 fF (large) and 1.9 fF (small) injection capacitors; about
// 53.4 e with both.
double electronsPerPulserStep(bool largeCapacitor, bool smallCapacitor);

// The global DACs' effect, relative to the start-up image (Vthin_AltCoarse
// 0, Vthin_AltFine 130, PrmpVbpf 30), where both factors are 1.
// Threshold: (GDAC + 20) / 150 with GDAC = 256 x coarse + fine, so the
// threshold rises with the 16-bit GDAC, fine alone spans 0.13 to 1.83 times
// the start-up threshold and coarse 255 quiets the chip. ToT: the charge
// per ToT unit grows as (PrmpVbpf + 20) / 50 (more feedback current,
// shorter pulses).
double thresholdScale(int coarse, int fine);
double feedbackScale(int prmpVbpf);

// One pixel's hit: where, and its time over threshold in 25 ns units.
struct Hit {
  int column = 0;
  int row = 0;
  int tot = 0;
};

// Seeded draws that give the same numbers on every platform (the standard
// library's distributions are not specified to).
class Random {
 public:
  explicit Random(std::uint64_t seed) : mEngine(seed) {}
  double uniform();  // [0, 1)
  double gaussian();
  // The same distribution at half the cost: each Box-Muller draw gives two
  // values, the second kept for the next call. For noise drawn in bulk.
  double gaussianOfPair();
  int below(int bound);  // 0 .. bound-1
  long poisson(double mean);

 private:
  std::mt19937_64 mEngine;
  double mSecondOfPair = 0;
  bool mHaveSecond = false;
};

// Which pixels fire on a calibration pulse and with what ToT; random hits
// for triggers. Each pixel's threshold offset and ToT gain are drawn once,
// from the chip's own seed, the first time they are needed.
class InjectionModel {
 public:
  InjectionModel(const AnalogSettings& settings, std::uint64_t chipSeed, ChipCalibration calibration = {});

  // CAL: digital injection (DIGHITIN_SEL = 1) fires every pixel of the
  // selected DCs whose shift-register bit and Enable latch are 1, with
  // ToT = the calibration pulse width (at least 1). Analog injection sends
  // PlsrDAC x the pixel's connected capacitors against its threshold, with
  // noise; only pixels with Enable = 1 are read out. Disabled DCs give none.
  std::vector<Hit> inject(const PixelMatrix& pixels, const FrontEndSettings& settings);
  // Random hits over the whole matrix for one trigger, kept only where the
  // pixel is read out; `bunchCrossings` says how many BCs they spread over,
  // each hit's BC offset is returned beside it.
  std::vector<std::pair<int, Hit>> noiseHits(const PixelMatrix& pixels, const FrontEndSettings& settings,
                                             int bunchCrossings);

  // The pixel's threshold (electrons) under the global threshold DAC, and
  // the ToT a charge gives it under the global feedback DAC.
  double threshold(PixelAddress pixel, int tdac, const FrontEndSettings& settings);
  int timeOverThreshold(PixelAddress pixel, double charge, double threshold, int fdac,
                        const FrontEndSettings& settings);

  // A charge the sensor brought to one pixel: its ToT (0 below threshold),
  // with the pixel's noise, threshold and ToT response as for an injection.
  int hitTot(const PixelMatrix& pixels, PixelAddress pixel, double charge, const FrontEndSettings& settings);

  const AnalogSettings& settings() const { return mSettings; }
  const ChipCalibration& calibration() const { return mCalibration; }

 private:
  void drawPixels();
  std::size_t index(PixelAddress pixel) const;
  void injectDigital(int dc, const PixelMatrix& pixels, const FrontEndSettings& settings,
                     std::vector<Hit>& hits);
  // What the global DACs and the calibration give for one injection, worked
  // out once for all its pixels.
  struct Response {
    double thresholdScaleLessOne = 0;
    double feedbackScaleLessOne = 0;
    double tdacStep = 0;
    double charge[4] = {};  // by capacitors: bit 1 large, bit 0 small
  };
  Response responseTo(const FrontEndSettings& settings) const;
  double thresholdOf(std::size_t i, int tdac, const Response& response) const;
  int totOf(std::size_t i, double charge, double threshold, int fdac, const Response& response) const;
  void injectAnalog(int dc, const PixelMatrix& pixels, const Response& response, std::vector<Hit>& hits);

  AnalogSettings mSettings;
  ChipCalibration mCalibration;
  std::uint64_t mChipSeed;
  Random mEvents;
  std::vector<float> mThresholdAtTdac16;  // electrons at the start-up DACs, by pixel
  std::vector<float> mTotGain;            // relative, by pixel
  // Each pixel follows the global DACs a little more or less than the
  // chip's curve: its own deviation of the curve's slope (relative).
  std::vector<float> mThresholdDacSlope;
  std::vector<float> mFeedbackDacSlope;
};

// ToT code of a record for a ToT: 15 none, 14 a hit of ToT up to
// HitDiscCnfg, otherwise ToT - HitDiscCnfg - 1, at most 13.
int totCode(int tot, int hitDiscConfig);

#endif
