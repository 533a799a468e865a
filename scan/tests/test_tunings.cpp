// The global tunings and the tuning chain against the in-memory chip, whose
// truth (thresholds and ToT with the present DACs) the results are checked
// against.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <string>

#include "scan/FakeScanTarget.h"
#include "scan/GlobalDacs.h"
#include "scan/Scans.h"
#include "scan/Summary.h"

namespace {

using fei4::FakeChipModel;
using fei4::FakeScanTarget;
using fei4::ScanKind;
using fei4::ScanOutcome;

// Two double columns over every row: every mask step and row pattern.
const fei4::PixelRegion kRegion{1, 4, 1, 336};

struct Truth {
  double mean = 0;
  double sigma = 0;
};

template <typename Value>
Truth truthOver(Value value) {
  double sum = 0, sumSq = 0, n = 0;
  fei4::forEachPixel(kRegion, [&](int column, int row) {
    const double v = value(column, row);
    sum += v;
    sumSq += v * v;
    ++n;
  });
  const double mean = sum / n;
  return Truth{mean, std::sqrt(std::max(0.0, sumSq / n - mean * mean))};
}

Truth thresholdTruth(const FakeScanTarget& chip) {
  return truthOver([&](int c, int r) { return chip.threshold(c, r); });
}
Truth totTruth(const FakeScanTarget& chip) { return truthOver([&](int c, int r) { return chip.tot(c, r); }); }

// A tuning of the test region with every other setting at its default.
fei4::ScanSettings tuningOf(ScanKind kind) {
  fei4::ScanSettings tuning;
  tuning.kind = kind;
  tuning.region = kRegion;
  return tuning;
}

// A chip far from the targets on both counts: threshold 4,000 e, ToT 6 at
// 16,000 e, to be brought to 2,000 e and ToT 10.
FakeChipModel farFromTarget() {
  FakeChipModel model;
  model.seed = 11;
  model.thresholdMean = 4000;
  model.totMean = 6;
  return model;
}

TEST(TuningChain, BringsAFarChipToTheThresholdAndTotTargets) {
  FakeScanTarget chip(farFromTarget());
  ASSERT_NEAR(thresholdTruth(chip).mean, 4000, 40);
  fei4::ScanSettings s = tuningOf(ScanKind::TuneChain);
  s.targetThreshold = 2000;
  s.targetTot = 10;
  const fei4::ScanResult r = fei4::runScan(chip, s);
  ASSERT_EQ(r.outcome, ScanOutcome::Complete) << r.message << "\n" << fei4::summaryText(r);
  ASSERT_FALSE(r.rounds.empty());
  std::cout << fei4::summaryText(r);

  // The chip's truth with the settings the chain left on it.
  const Truth threshold = thresholdTruth(chip);
  EXPECT_NEAR(threshold.mean, 2000, 0.02 * 2000);
  EXPECT_LT(threshold.sigma, 40);
  EXPECT_NEAR(totTruth(chip).mean, 10, 0.5);
  // What the chain reports for its last round is what the chip holds.
  EXPECT_NEAR(r.rounds.back().thresholdMean, threshold.mean, 0.01 * 2000);
  const auto left = chip.configuration();
  EXPECT_EQ(left.globalRegisters, r.globalRegistersAfter);
  EXPECT_EQ(left.tdac, r.tdacAfter);
  EXPECT_EQ(left.fdac, r.fdacAfter);
  EXPECT_LT(fei4::gdacOf(left.globalRegisters), fei4::startupGdac());

  // An independent threshold scan of the tuned chip agrees.
  fei4::ScanSettings scan = tuningOf(ScanKind::Threshold);
  scan.pulserStart = 20;
  scan.pulserStop = 60;
  const fei4::ScanResult check = fei4::runScan(chip, scan);
  double sum = 0, n = 0;
  fei4::forEachPixel(kRegion, [&](int c, int row) {
    if (!std::isfinite(check.threshold.at(c, row))) return;
    sum += check.threshold.at(c, row);
    ++n;
  });
  EXPECT_GT(n, 0.99 * kRegion.pixelCount());
  EXPECT_NEAR(sum / n, 2000, 0.02 * 2000);
}

// Each global tuning alone moves its DAC the chip's way and lands the
// chip's mean on the target; the pixel spread is the trims' business.
TEST(GlobalTunings, MoveTheirDacTowardsTheTarget) {
  struct Case {
    ScanKind kind;
    double target;
  };
  const Case cases[] = {{ScanKind::TuneGlobalThreshold, 2500}, {ScanKind::TuneGlobalThreshold, 5000},
                        {ScanKind::TuneGlobalTot, 9}, {ScanKind::TuneGlobalTot, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(fei4::scanName(c.kind)) + " to " + std::to_string(c.target));
    FakeChipModel model;
    model.thresholdMean = 3500;
    model.totMean = 6;
    FakeScanTarget chip(model);
    fei4::ScanSettings s = tuningOf(c.kind);
    (c.kind == ScanKind::TuneGlobalThreshold ? s.targetThreshold : s.targetTot) = c.target;
    const fei4::ScanResult r = fei4::runScan(chip, s);
    ASSERT_EQ(r.outcome, ScanOutcome::Complete) << r.message;
    const auto registers = chip.configuration().globalRegisters;
    if (c.kind == ScanKind::TuneGlobalThreshold) {
      EXPECT_NEAR(thresholdTruth(chip).mean, c.target, 0.03 * c.target);
      EXPECT_EQ(fei4::gdacOf(registers) > fei4::startupGdac(), c.target > model.thresholdMean);
    } else {
      EXPECT_NEAR(totTruth(chip).mean, c.target, 0.3);
      const unsigned feedback = fei4::globalField(registers, fei4::kFeedbackField);
      EXPECT_EQ(feedback < fei4::startupField(fei4::kFeedbackField), c.target > model.totMean);
    }
    EXPECT_EQ(registers, r.globalRegistersAfter);
  }
}

// A target the chip cannot reach: the tuning says so, says how far it got,
// and leaves the chip as it was.
TEST(Tunings, ThatCannotReachTheirTargetSaySoAndLeaveTheChipAlone) {
  struct Case {
    ScanKind kind;
    double threshold;
    double tot;
    double totCharge;
    const char* says;
  };
  const Case cases[] = {
      // TDAC alone cannot move 3,200 e pixels to 2,000 e.
      {ScanKind::TuneThreshold, 2000, 10, 16000, "pixels off target with their best TDAC"},
      // Below what the front end can reach.
      {ScanKind::TuneGlobalThreshold, 100, 10, 16000, "best GDAC 0 sees"},
      // ToT 16 from 4,000 e is beyond any feedback current.
      {ScanKind::TuneGlobalTot, 3000, 16, 4000, "best PrmpVbpf 0 gives ToT"},
      {ScanKind::TuneTot, 3000, 16, 4000, "pixels off target with their best FDAC"},
      // A ToT charge under every threshold gives nothing to tune by.
      {ScanKind::TuneGlobalTot, 3000, 10, 1000, "no hits at 1000 e"},
      {ScanKind::TuneChain, 100, 10, 16000, "the best (round"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fei4::scanName(c.kind));
    FakeScanTarget chip;
    const auto before = chip.configuration();
    fei4::ScanSettings s = tuningOf(c.kind);
    s.region = fei4::PixelRegion{1, 2, 1, 336};
    s.targetThreshold = c.threshold;
    s.targetTot = c.tot;
    s.totCharge = c.totCharge;
    s.tuningRounds = 2;
    const fei4::ScanResult r = fei4::runScan(chip, s);
    EXPECT_EQ(r.outcome, ScanOutcome::DidNotConverge) << r.message;
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
    EXPECT_EQ(fei4::summaryText(r).rfind(std::string(fei4::scanName(c.kind)) + " scan did not converge: ", 0), 0u)
        << fei4::summaryText(r);
    EXPECT_EQ(chip.configuration(), before);
  }
}

}  // namespace
