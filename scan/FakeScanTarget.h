#ifndef SCAN_FAKESCANTARGET_H
#define SCAN_FAKESCANTARGET_H

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "scan/ScanTarget.h"

namespace fei4 {

// The pixels' truth for FakeScanTarget. Thresholds and ToT are given at the
// middle trims (TDAC 16, FDAC 8) and the start-up global DACs (GDAC =
// Vthin_AltCoarse x 256 + Vthin_AltFine = 130, PrmpVbpf = 30); the chip's
// directions hold. The response, per pixel p:
//
//   threshold = T_p + gain_p * electronsPerGdacStep * (GDAC - 130)
//               - tdacStep * (TDAC - 16),  never below minimumThreshold
//   ToT at Q  = (ToT_p - totPerFdac * (FDAC - 8)) * (30 + feedbackOffset)
//               / (PrmpVbpf + feedbackOffset) * Q / totReferenceCharge
//
// with T_p ~ N(thresholdMean, thresholdSigma), ToT_p ~ N(totMean, totSigma)
// and gain_p ~ N(1, gdacGainSigma), all drawn from the seed: a larger GDAC
// raises the threshold, a larger PrmpVbpf shortens the ToT, each pixel a
// little differently, so the pixel trims have work left after the global
// DACs.
struct FakeChipModel {
  double electronsPerStep = 53.0;
  double thresholdMean = 3200;  // electrons, at TDAC 16
  double thresholdSigma = 250;
  double noiseMean = 120;  // electrons
  double noiseSigma = 15;
  double tdacStep = 50;  // electrons per TDAC step
  double totMean = 10;   // 25 ns units at totReferenceCharge, FDAC 8
  double totSigma = 1.5;
  double totPerFdac = 0.6;
  double totJitter = 0.4;  // spread of one hit's ToT around the pixel's value
  double totReferenceCharge = 16000;
  double electronsPerGdacStep = 20;
  double gdacGainSigma = 0.05;
  double minimumThreshold = 400;  // the front end cannot go lower
  double feedbackOffset = 30;     // PrmpVbpf steps: how strongly the feedback current shapes the ToT
  int digitalTot = 8;
  // Pixels that fire on random triggers with noisyHitProbability per
  // trigger; every other enabled pixel with quietHitProbability.
  std::vector<std::pair<int, int>> noisyPixels;  // (column, row)
  double noisyHitProbability = 0.01;
  double quietHitProbability = 0;
  std::uint64_t seed = 1;
  bool keepRecords = true;  // also return the hits as 24-bit data records
  // The inject/trigger call (counting from 1) that fails; 0 = none.
  int failingCall = 0;
};

// A chip in memory for the scans' tests and demonstrations: the whole
// configuration, mask stepping as the interface defines it, digital and
// analog injection with per-pixel thresholds and Gaussian noise, ToT, and
// random triggers. Deterministic for a given seed and sequence of calls.
class FakeScanTarget : public ScanTarget {
 public:
  explicit FakeScanTarget(const FakeChipModel& model = {});

  Result readConfiguration(ChipConfiguration& out) override;
  Result writeConfiguration(const ChipConfiguration& configuration) override;
  Result readPixels(PixelValue which, PixelMap<std::uint8_t>& out) override;
  Result writePixels(PixelValue which, const PixelMap<std::uint8_t>& values) override;
  Result setInjectionMode(InjectionMode mode) override;
  Result setPulserDac(int dac) override;
  Result selectMaskStep(const MaskStep& step) override;
  Result inject(int count, Readout& out) override;
  Result trigger(int count, Readout& out) override;
  double electronsPerPulserStep() const override { return mModel.electronsPerStep; }

  // The truth, with the pixel's present trims.
  double threshold(int column, int row) const;
  double noise(int column, int row) const { return mNoise[PixelMap<float>::index(column, row)]; }
  double tot(int column, int row) const;  // at the reference charge, with the present FDAC and PrmpVbpf
  bool isNoisy(int column, int row) const { return mNoisy[PixelMap<float>::index(column, row)] != 0; }
  const ChipConfiguration& configuration() const { return mConfiguration; }
  int callsMade() const { return mCalls; }

 private:
  Result countCall();
  PixelMap<std::uint8_t>* pixels(PixelValue which);
  void addHits(int column, int row, int hits, Readout& out, double charge);
  int drawTot(int column, int row, double charge);

  FakeChipModel mModel;
  ChipConfiguration mConfiguration;
  std::vector<double> mThreshold;  // at TDAC 16
  std::vector<double> mNoise;
  std::vector<double> mTot;  // at FDAC 8, the start-up PrmpVbpf and the reference charge
  std::vector<double> mGdacGain;
  // The global DACs as the configuration holds them, kept at hand because
  // every injection needs them.
  int mGdac = 0;
  int mFeedback = 0;
  int mStartupGdac = 0;
  int mStartupFeedback = 0;
  void readGlobalDacs();
  std::vector<std::uint8_t> mNoisy;
  InjectionMode mMode = InjectionMode::Digital;
  int mPulserDac = 0;
  MaskStep mStep;
  bool mStepSelected = false;
  int mCalls = 0;
  std::mt19937_64 mRandom;
};

}  // namespace fei4

#endif
