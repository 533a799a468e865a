/*
 * Exercises runScan and its helpers against the in-memory chip: mask-step selection, each scan
 * kind's results compared with the chip's true per-pixel values, cancellation, failures, the hit
 * storage limit, summary text, the Ctrl-C guard, and scan settings set by name. Most tests read
 * the chip's configuration before a scan and compare it afterwards. Every scan is expected to
 * restore the configuration, except a tuning or noise scan asked to apply its result. spreadOver
 * gives the mean and spread of a per-pixel value over a region, and settingsFor fills the kind and
 * region of otherwise default settings.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scan/FakeScanTarget.h"
#include "scan/Interrupt.h"
#include "scan/Scans.h"
#include "scan/Summary.h"

namespace {

using fei4::FakeChipModel;
using fei4::FakeScanTarget;
using fei4::PixelMap;
using fei4::PixelRegion;
using fei4::ScanKind;
using fei4::ScanOutcome;
using fei4::ScanResult;
using fei4::ScanSettings;

// A few double columns over every row: all mask steps, every row pattern,
// and fast enough for the in-memory chip.
const PixelRegion kRegion{3, 8, 1, 336};

// Mean, population standard deviation and number of finite values of a per-pixel quantity.
struct Spread {
  double mean = 0;
  double sigma = 0;
  std::size_t n = 0;
};

template <typename Value>
Spread spreadOver(const PixelRegion& region, Value value) {
  double sum = 0, sumSq = 0;
  Spread s;
  fei4::forEachPixel(region, [&](int column, int row) {
    const double v = value(column, row);
    // NaN marks a pixel without a fit, so such pixels are left out of the sums and the count.
    if (!std::isfinite(v)) return;
    sum += v;
    sumSq += v * v;
    ++s.n;
  });
  // With no finite value n is 0, so mean and sigma come out NaN; tests that expect that case check
  // n instead.
  s.mean = sum / s.n;
  s.sigma = std::sqrt(sumSq / s.n - s.mean * s.mean);
  return s;
}

ScanSettings settingsFor(ScanKind kind, PixelRegion region = kRegion) {
  ScanSettings s;
  s.kind = kind;
  s.region = region;
  return s;
}

// Uses EXPECT rather than ASSERT because the helper returns a value; a failed read is reported and
// the test continues.
fei4::ChipConfiguration configurationOf(FakeScanTarget& chip) {
  fei4::ChipConfiguration c;
  EXPECT_TRUE(chip.readConfiguration(c).ok);
  return c;
}

TEST(MaskStep, EveryPixelIsInExactlyOneStepAndStepsAreEven) {
  // 1 and 672 are the smallest and largest step counts the settings accept; 673 is refused further
  // down.
  for (int steps : {1, 3, 8, 16, 672}) {
    std::vector<int> perStep(static_cast<std::size_t>(steps), 0);
    fei4::forEachPixel(PixelRegion{}, [&](int column, int row) {
      const int step = fei4::MaskStep::stepOfPixel(column, row, steps);
      ASSERT_GE(step, 0);
      ASSERT_LT(step, steps);
      int selecting = 0;
      for (int k = 0; k < steps; ++k)
        selecting += fei4::MaskStep{k, steps, PixelRegion{}}.selects(column, row);
      ASSERT_EQ(selecting, 1);
      ++perStep[static_cast<std::size_t>(step)];
    });
    for (int k = 0; k < steps; ++k) {
      // Steps hold nearly equal shares: with 8 steps each holds about 26880 / 8 = 3360 pixels,
      // give or take 40.
      EXPECT_NEAR(perStep[k], fei4::kPixels / double(steps), 40.0) << steps << " steps, step " << k;
    }
  }
  // Shift-register order: position 0 is row 336 of the odd column, 336 is
  // row 1 of the even column.
  EXPECT_EQ(fei4::MaskStep::stepOfPixel(1, 336, 8), 0);
  // Positions count within each double column: row 1 of column 2 is position 336, so 336 % 8 = 0,
  // and column 80 row 336 is position 671.
  EXPECT_EQ(fei4::MaskStep::stepOfPixel(1, 335, 8), 1);
  EXPECT_EQ(fei4::MaskStep::stepOfPixel(2, 1, 8), 336 % 8);
  EXPECT_EQ(fei4::MaskStep::stepOfPixel(80, 336, 672), 671);
}

// Digital and analog scans count every injection of an enabled pixel and
// nothing of a masked one or outside the region.
TEST(OccupancyScans, CountEveryInjectionOfEnabledPixelsOnly) {
  struct Case {
    ScanKind kind;
    bool useChipMask;
    int maskSteps;
  };
  const Case cases[] = {
      {ScanKind::Digital, true, 8}, {ScanKind::Digital, false, 3}, {ScanKind::Analog, true, 6}};
  for (const Case& c : cases) {
    FakeScanTarget chip;
    PixelMap<std::uint8_t> mask(1);
    // The masked set includes region edge pixels such as column 3 row 1 and column 4 row 336.
    const std::set<std::pair<int, int>> masked = {{3, 1}, {4, 336}, {5, 100}, {8, 200}};
    for (const auto& [column, row] : masked) mask.at(column, row) = 0;
    ASSERT_TRUE(chip.writePixels(fei4::PixelValue::Enable, mask).ok);
    const auto before = configurationOf(chip);

    ScanSettings s = settingsFor(c.kind);
    s.useChipEnableMask = c.useChipMask;
    s.maskSteps = c.maskSteps;
    s.injections = 37;
    const ScanResult r = fei4::runScan(chip, s);

    ASSERT_EQ(r.outcome, ScanOutcome::Complete) << r.message;
    std::size_t wrong = 0;
    fei4::forEachPixel(PixelRegion{}, [&](int column, int row) {
      // A pixel must show 37 hits and be marked scanned only inside the region and, when the chip
      // mask is used, if not masked; any other pixel must show none.
      const bool enabled = kRegion.contains(column, row) && (!c.useChipMask || !masked.count({column, row}));
      const std::uint32_t expected = enabled ? 37u : 0u;
      if (r.occupancy.at(column, row) != expected || r.scanned.at(column, row) != enabled) ++wrong;
    });
    EXPECT_EQ(wrong, 0u) << fei4::scanName(c.kind) << " chip mask " << c.useChipMask;
    EXPECT_EQ(r.strayHits, 0u);
    // Here every hit is kept, so the stored list equals the total.
    EXPECT_EQ(r.totalHits, r.hits.size());
    // Occupancy scans take one step per mask step.
    EXPECT_EQ(r.stepsDone, c.maskSteps);
    EXPECT_EQ(configurationOf(chip), before) << "configuration not restored";
  }
}

TEST(ThresholdScan, RecoversTheChipsThresholdsAndNoise) {
  FakeScanTarget chip;
  ScanSettings s = settingsFor(ScanKind::Threshold);
  s.pulserStart = 30;
  s.pulserStop = 90;
  const ScanResult r = fei4::runScan(chip, s);
  ASSERT_EQ(r.outcome, ScanOutcome::Complete) << r.message;

  const Spread truth = spreadOver(kRegion, [&](int c, int row) { return chip.threshold(c, row); });
  const Spread noiseTruth = spreadOver(kRegion, [&](int c, int row) { return chip.noise(c, row); });
  const Spread measured = spreadOver(kRegion, [&](int c, int row) { return r.threshold.at(c, row); });
  const Spread noise = spreadOver(kRegion, [&](int c, int row) { return r.noise.at(c, row); });
  // Every pixel of the region must have a finite fit.
  EXPECT_EQ(measured.n, static_cast<std::size_t>(kRegion.pixelCount())) << "every pixel has a fit";
  // The mean must be within 2 % and the spread within 10 % of the chip's true thresholds.
  EXPECT_NEAR(measured.mean, truth.mean, 0.02 * truth.mean);
  EXPECT_NEAR(measured.sigma, truth.sigma, 0.10 * truth.sigma);
  EXPECT_NEAR(noise.mean, noiseTruth.mean, 0.10 * noiseTruth.mean);
  // Pixel by pixel, the fit lands within a few noise widths of the truth.
  const Spread error =
      spreadOver(kRegion, [&](int c, int row) { return r.threshold.at(c, row) - chip.threshold(c, row); });
  EXPECT_LT(std::fabs(error.mean), 5.0);
  // Per pixel, the error's spread stays below half the mean noise.
  EXPECT_LT(error.sigma, 0.5 * noiseTruth.mean);
  // Electrons are pulser steps times the chip's charge per step.
  EXPECT_FLOAT_EQ(r.threshold.at(5, 17),
                  r.thresholdDac.at(5, 17) * static_cast<float>(chip.electronsPerPulserStep()));
  // Outside the region: nothing measured, no fit.
  EXPECT_TRUE(std::isnan(r.threshold.at(1, 1)));
  // 30 to 90 in steps of one gives 61 pulser values.
  EXPECT_EQ(r.pulserDacs.size(), 61u);
}

TEST(ThresholdScan, PixelsWhoseThresholdLiesOutsideTheSweepHaveNoFit) {
  FakeChipModel model;
  model.thresholdSigma = 1;  // every pixel near 3200 e = 60 pulser steps
  FakeScanTarget chip(model);
  ScanSettings s = settingsFor(ScanKind::Threshold, PixelRegion{1, 2, 1, 40});
  s.pulserStart = 0;
  // The sweep ends at 30, far below the 60 steps where every pixel turns on, so no s-curve rises
  // within it.
  s.pulserStop = 30;
  const ScanResult r = fei4::runScan(chip, s);
  ASSERT_EQ(r.outcome, ScanOutcome::Complete);
  const Spread fitted = spreadOver(s.region, [&](int c, int row) { return r.threshold.at(c, row); });
  EXPECT_EQ(fitted.n, 0u);
  // 80 is 2 columns × 40 rows, the whole region.
  EXPECT_NE(fei4::summaryText(r).find("80 pixels without a fit"), std::string::npos) << fei4::summaryText(r);
}

// Threshold tuning: a threshold scan before and after on the same chip.
TEST(ThresholdTuning, NarrowsTheSpreadAroundTheTarget) {
  FakeScanTarget chip;
  ScanSettings scan = settingsFor(ScanKind::Threshold);
  scan.pulserStart = 30;
  scan.pulserStop = 90;
  const ScanResult before = fei4::runScan(chip, scan);
  // Taken after the first threshold scan, which must have left the chip as it was.
  const auto configuration = configurationOf(chip);

  ScanSettings tune = settingsFor(ScanKind::TuneThreshold);
  tune.targetThreshold = 3000;
  const ScanResult tuned = fei4::runScan(chip, tune);
  ASSERT_EQ(tuned.outcome, ScanOutcome::Complete) << tuned.message;
  const ScanResult after = fei4::runScan(chip, scan);

  const auto spread = [](const ScanResult& r) {
    return spreadOver(kRegion, [&](int c, int row) { return r.threshold.at(c, row); });
  };
  const Spread b = spread(before), a = spread(after);
  // Tuning must cut the threshold spread at least fourfold and bring the mean within 2 % of 3000
  // e.
  EXPECT_LE(a.sigma, b.sigma / 4) << "before " << b.sigma << " after " << a.sigma;
  EXPECT_NEAR(a.mean, 3000, 0.02 * 3000);

  // The tuned TDAC stays on the chip; everything else is as it was.
  auto expected = configuration;
  expected.tdac = tuned.tdacAfter;
  EXPECT_EQ(configurationOf(chip), expected);
  // tdacBefore records the TDAC the tuning found on the chip.
  EXPECT_EQ(tuned.tdacBefore, configuration.tdac);
  // Pixels outside the region keep their TDAC.
  EXPECT_EQ(tuned.tdacAfter.at(1, 1), configuration.tdac.at(1, 1));
}

TEST(ThresholdTuning, LeavesTheChipAloneWhenNotAskedToApply) {
  FakeScanTarget chip;
  const auto configuration = configurationOf(chip);
  ScanSettings tune = settingsFor(ScanKind::TuneThreshold, PixelRegion{1, 2, 1, 50});
  tune.applyResult = false;
  const ScanResult r = fei4::runScan(chip, tune);
  ASSERT_EQ(r.outcome, ScanOutcome::Complete);
  // New TDAC values are computed, but with applyResult false the chip keeps its configuration.
  EXPECT_NE(r.tdacAfter, r.tdacBefore);
  EXPECT_EQ(configurationOf(chip), configuration);
}

TEST(TotTuning, BringsEveryPixelToTheTargetTot) {
  FakeScanTarget chip;
  ScanSettings tot = settingsFor(ScanKind::Tot);
  const ScanResult before = fei4::runScan(chip, tot);
  ScanSettings tune = settingsFor(ScanKind::TuneTot);
  tune.targetTot = 9;
  const ScanResult tuned = fei4::runScan(chip, tune);
  ASSERT_EQ(tuned.outcome, ScanOutcome::Complete) << tuned.message;
  const ScanResult after = fei4::runScan(chip, tot);

  const auto spread = [](const ScanResult& r) {
    return spreadOver(kRegion, [&](int c, int row) { return r.totMean.at(c, row); });
  };
  const Spread b = spread(before), a = spread(after);
  // Before: the chip's own spread of ToT.
  const Spread truth = spreadOver(kRegion, [&](int c, int row) { return chip.tot(c, row); });
  // Before tuning, the chip's ToT averages about 10.
  EXPECT_NEAR(b.mean, 10.0, 0.2);
  EXPECT_LE(a.sigma, b.sigma / 4) << "before " << b.sigma << " after " << a.sigma;
  EXPECT_NEAR(a.mean, 9.0, 0.1);
  // chip.tot reads the tuned chip, so its true ToT now sits at the target of 9 as well.
  EXPECT_NEAR(truth.mean, 9.0, 0.1);
  // The FDAC map the tuning reports is what stays on the chip.
  EXPECT_EQ(configurationOf(chip).fdac, tuned.fdacAfter);
}

TEST(TotScan, MeasuresMeanAndSpreadOfEachPixel) {
  FakeScanTarget chip;
  const ScanResult r = fei4::runScan(chip, settingsFor(ScanKind::Tot, PixelRegion{1, 4, 100, 160}));
  ASSERT_EQ(r.outcome, ScanOutcome::Complete);
  const Spread error =
      spreadOver(r.settings.region, [&](int c, int row) { return r.totMean.at(c, row) - chip.tot(c, row); });
  // Measured minus true ToT must have a small mean and spread.
  EXPECT_LT(std::fabs(error.mean), 0.05);
  EXPECT_LT(error.sigma, 0.1);
  // The spread per pixel is the hit-to-hit jitter (0.4) and rounding.
  const Spread sigma = spreadOver(r.settings.region, [&](int c, int row) { return r.totSigma.at(c, row); });
  EXPECT_NEAR(sigma.mean, 0.48, 0.08);
  std::uint64_t histogrammed = 0;
  for (std::uint32_t n : r.totHistogram) histogrammed += n;
  // Every hit lands in one ToT bin here, since no stray or out-of-range ToT arrives.
  EXPECT_EQ(histogrammed, r.totalHits);
}

TEST(NoiseScan, FindsAndMasksExactlyTheNoisyPixels) {
  FakeChipModel model;
  model.noisyPixels = {{3, 1}, {5, 77}, {8, 336}, {60, 60}};  // the last lies outside the region
  model.quietHitProbability = 1e-5;
  for (bool apply : {true, false}) {
    FakeScanTarget chip(model);
    PixelMap<std::uint8_t> mask(1);
    mask.at(4, 4) = 0;  // masked by hand before; stays masked
    ASSERT_TRUE(chip.writePixels(fei4::PixelValue::Enable, mask).ok);
    const auto configuration = configurationOf(chip);
    ScanSettings s = settingsFor(ScanKind::Noise);
    s.triggers = 25000;
    // 25000 × 1e-3 sets the limit at 25 hits, while a quiet pixel expects 25000 × 1e-5 = 0.25
    // hits.
    s.occupancyLimit = 1e-3;
    s.applyResult = apply;
    const ScanResult r = fei4::runScan(chip, s);
    ASSERT_EQ(r.outcome, ScanOutcome::Complete) << r.message;

    std::set<std::pair<int, int>> found;
    for (const auto& p : r.noisyPixels) found.insert({p.column, p.row});
    const std::set<std::pair<int, int>> expected = {{3, 1}, {5, 77}, {8, 336}};
    // The noisy pixel in column 60 lies outside the region and is not found.
    EXPECT_EQ(found, expected);
    EXPECT_EQ(r.triggersSent, 25000u);
    auto after = configuration;
    if (apply) {
      for (const auto& [column, row] : expected) after.enable.at(column, row) = 0;
    }
    // When applied, the noisy pixels' enable bits are cleared on the chip; otherwise the
    // configuration is untouched.
    EXPECT_EQ(configurationOf(chip), after) << "apply " << apply;
    // The hand-masked pixel stays masked in the result in both cases.
    EXPECT_EQ(r.enableAfter.at(4, 4), 0);
  }
}

// Cancelling stops between steps, keeps what was measured and restores the
// chip, whichever scan runs.
TEST(Cancellation, KeepsWhatWasMeasuredAndRestoresTheChip) {
  struct Case {
    ScanKind kind;
    int cancelAfter;  // steps
  };
  // 40 to 80 gives 41 pulser values per mask step, so 46 reports end five values into step 1.
  const Case cases[] = {{ScanKind::Digital, 3},
                        {ScanKind::Threshold, 41 + 5},  // mask step 0 complete, step 1 started
                        {ScanKind::TuneThreshold, 12},
                        {ScanKind::Noise, 2}};
  for (const Case& c : cases) {
    FakeChipModel model;
    model.noisyPixels = {{4, 4}};
    FakeScanTarget chip(model);
    const auto configuration = configurationOf(chip);
    ScanSettings s = settingsFor(c.kind);
    s.pulserStart = 40;
    s.pulserStop = 80;
    s.triggers = 50000;
    std::atomic<bool> cancel{false};
    std::vector<double> fractions;
    fei4::ScanControl control;
    control.cancel = &cancel;
    // The callback raises the flag after the given number of reports, and the scan must stop at
    // the next step boundary.
    control.progress = [&](double fraction, const std::string&) {
      fractions.push_back(fraction);
      if (static_cast<int>(fractions.size()) == c.cancelAfter) cancel = true;
    };
    const ScanResult r = fei4::runScan(chip, s, control);
    const char* name = fei4::scanName(c.kind);
    EXPECT_EQ(r.outcome, ScanOutcome::Cancelled) << name;
    EXPECT_EQ(r.stepsDone, c.cancelAfter) << name;
    EXPECT_LT(r.stepsDone, r.stepsTotal) << name;
    EXPECT_EQ(configurationOf(chip), configuration) << name;
    EXPECT_NE(fei4::summaryText(r).find("cancelled"), std::string::npos) << name;
    // Reported fractions must rise strictly.
    for (std::size_t i = 1; i < fractions.size(); ++i) EXPECT_GT(fractions[i], fractions[i - 1]);

    std::size_t measured = 0;
    for (auto v : r.scanned.values()) measured += v;
    switch (c.kind) {
      case ScanKind::Digital:  // three whole mask steps
        // Three of eight mask steps cover about 3/8 of the 6 × 336 = 2016 pixels, i.e. 756, each
        // with 100 hits.
        EXPECT_NEAR(measured, 3 * kRegion.pixelCount() / 8.0, 8) << name;
        EXPECT_EQ(r.totalHits, measured * 100) << name;
        break;
      case ScanKind::Threshold: {  // the first mask step has its fits
        const Spread fitted = spreadOver(kRegion, [&](int col, int row) { return r.threshold.at(col, row); });
        // Only the pixels of the finished mask step have fits.
        EXPECT_EQ(fitted.n, measured) << name;
        EXPECT_NEAR(measured, kRegion.pixelCount() / 8.0, 8) << name;
        EXPECT_GT(r.totalHits, 0u);
        break;
      }
      case ScanKind::TuneThreshold: {  // one whole round measured, nothing applied
        EXPECT_EQ(measured, static_cast<std::size_t>(kRegion.pixelCount())) << name;
        std::uint64_t seen = 0;
        for (auto hits : r.occupancy.values()) seen += hits;
        EXPECT_GT(seen, 0u) << name;
        EXPECT_EQ(r.tdacAfter.at(5, 5), 16) << name;
        break;
      }
      case ScanKind::Noise:
        // After two reports, 20000 of the 50000 triggers have been sent.
        EXPECT_EQ(r.triggersSent, 20000u) << name;
        ASSERT_EQ(r.noisyPixels.size(), 1u) << name;
        break;
      default:
        break;
    }
  }
}

TEST(Failures, AFailingChipStopsTheScanAndTheConfigurationIsRestored) {
  for (ScanKind kind : {ScanKind::Digital, ScanKind::Threshold, ScanKind::TuneThreshold, ScanKind::Noise}) {
    FakeChipModel model;
    // The chip's third call answers with a failure. Each scan kind must report it with the call
    // number, keep two steps as done and restore the configuration.
    model.failingCall = 3;
    FakeScanTarget chip(model);
    const auto configuration = configurationOf(chip);
    ScanSettings s = settingsFor(kind);
    s.triggers = 50000;
    const ScanResult r = fei4::runScan(chip, s);
    EXPECT_EQ(r.outcome, ScanOutcome::Failed) << fei4::scanName(kind);
    EXPECT_NE(r.message.find("no reply from the board (call 3)"), std::string::npos) << r.message;
    EXPECT_EQ(configurationOf(chip), configuration) << fei4::scanName(kind);
    EXPECT_EQ(r.stepsDone, 2) << fei4::scanName(kind);
  }
}

TEST(Failures, BadSettingsAreRefusedBeforeTheChipIsTouched) {
  struct Case {
    const char* field;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*spoil)(ScanSettings&);
  };
  // Each case spoils one setting, and the message must name that setting.
  const Case cases[] = {
      {"region", [](ScanSettings& s) { s.region.lastColumn = 81; }},
      {"region", [](ScanSettings& s) { s.region.firstRow = 20, s.region.lastRow = 10; }},
      {"mask_steps", [](ScanSettings& s) { s.maskSteps = 0; }},
      {"mask_steps", [](ScanSettings& s) { s.maskSteps = 673; }},
      {"injections", [](ScanSettings& s) { s.injections = 0; }},
      {"pulser_start", [](ScanSettings& s) { s.pulserStop = 1024; }},
      {"pulser_step", [](ScanSettings& s) { s.pulserStep = 0; }},
      {"target_threshold", [](ScanSettings& s) { s.targetThreshold = std::nan(""); }},
      {"target_tot", [](ScanSettings& s) { s.targetTot = 17; }},
      {"occupancy_limit", [](ScanSettings& s) { s.occupancyLimit = -1; }},
      {"triggers", [](ScanSettings& s) { s.triggers = 0; }},
  };
  for (const Case& c : cases) {
    FakeScanTarget chip;
    ScanSettings s = settingsFor(ScanKind::Threshold);
    c.spoil(s);
    const ScanResult r = fei4::runScan(chip, s);
    EXPECT_EQ(r.outcome, ScanOutcome::Failed) << c.field;
    EXPECT_NE(r.message.find(c.field), std::string::npos) << r.message;
    // Settings are checked before the chip is used, so a refused scan makes no calls.
    EXPECT_EQ(chip.callsMade(), 0);
  }
}

TEST(Hits, AreKeptUpToTheLimitAndCountedBeyond) {
  FakeScanTarget chip;
  ScanSettings s = settingsFor(ScanKind::Digital, PixelRegion{1, 2, 1, 20});
  // 40 pixels × 100 hits = 4000 in total, of which 1000 are kept, with as many raw records.
  s.maxStoredHits = 1000;
  const ScanResult r = fei4::runScan(chip, s);
  EXPECT_EQ(r.totalHits, 40u * 100u);
  EXPECT_EQ(r.hits.size(), 1000u);
  EXPECT_EQ(r.rawRecords.size(), 1000u);
  EXPECT_EQ(r.totalRecords, 4000u);
  // Each stored hit carries the mask step of its pixel under the default 8 steps.
  for (const auto& hit : r.hits) ASSERT_EQ(fei4::MaskStep::stepOfPixel(hit.column, hit.row, 8), hit.maskStep);
  // The first record names the first hit's pixel.
  EXPECT_EQ(r.rawRecords[0] >> 17, r.hits[0].column);
  // As tested, a record holds the column from bit 17 up and the row in the 9 bits from bit 8.
  EXPECT_EQ((r.rawRecords[0] >> 8) & 0x1FF, r.hits[0].row);
}

TEST(Summary, StatesTheFiguresOfTheScan) {
  FakeScanTarget chip;
  ScanSettings s = settingsFor(ScanKind::Digital, PixelRegion{1, 2, 1, 10});
  s.injections = 50;
  const std::string text = fei4::summaryText(fei4::runScan(chip, s));
  for (const char* expected :
       {"digital scan complete\n", "20 measured in columns 1-2, rows 1-10, 8 mask steps",
        "20 pixels with 50 hits, 0 with fewer, 0 with more", "failing       0 pixels", "8 of 8 steps"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}

// What the operator needs to judge the figures: the analog charge as the
// pulser gave it, and a warning when the noise limit is a few hits only.
TEST(Summary, NamesTheInjectedChargeAndWarnsOfTooFewNoiseTriggers) {
  struct Case {
    ScanKind kind;
    int triggers;
    const char* says;  // nullptr: no warning line
  };
  // 302 × 53 = 16006 is the reachable charge nearest 16000 e. The noise limit is the triggers
  // times the occupancy limit: 2 hits at 20000 triggers, 5 and no warning at 50000.
  const Case cases[] = {
      {ScanKind::Analog, 0, "16006 e injected (pulser 302), 16000 e asked"},  // 53 e per step
      {ScanKind::Noise, 20000, "warning       the limit is 2 hits over 20000 triggers"},
      {ScanKind::Noise, 10000, "at least 50000 triggers make the limit 5 hits"},
      {ScanKind::Noise, 50000, nullptr},
  };
  for (const Case& c : cases) {
    FakeScanTarget chip;
    ScanSettings s = settingsFor(c.kind, PixelRegion{1, 2, 1, 10});
    // A trigger count of 0 in a case keeps the default.
    if (c.triggers > 0) s.triggers = c.triggers;
    const std::string text = fei4::summaryText(fei4::runScan(chip, s));
    if (c.says != nullptr) {
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("warning"), std::string::npos) << text;
    }
  }
}

TEST(CancelOnInterrupt, CtrlCSetsTheFlagWhileItLivesOnly) {
  struct sigaction before {};
  // The SIGINT handler is saved first so the test can check it is put back when the guard ends.
  sigaction(SIGINT, nullptr, &before);
  {
    fei4::CancelOnInterrupt interrupt;
    EXPECT_FALSE(interrupt.interrupted());
    // raise runs the handler before it returns, so the flag is already set on the next line.
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_TRUE(interrupt.interrupted());
    // A scan given the flag stops before its first step and restores the chip.
    FakeScanTarget chip;
    const auto configuration = configurationOf(chip);
    fei4::ScanControl control;
    control.cancel = interrupt.flag();
    // With the flag already set, the scan stops before its first step.
    const ScanResult r = fei4::runScan(chip, settingsFor(ScanKind::Digital), control);
    EXPECT_EQ(r.outcome, ScanOutcome::Cancelled);
    EXPECT_EQ(r.stepsDone, 0);
    EXPECT_EQ(configurationOf(chip), configuration);
  }
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  // Leaving the scope must restore the previous handler.
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(SettingsByName, SetFromTextAndReadBack) {
  struct Case {
    const char* name;
    const char* text;
    const char* readBack;
  };
  // 1e-6 reads back with 17 significant digits, enough to parse to the same double.
  // max_stored_hits takes values beyond 32 bits.
  const Case cases[] = {
      {"mask_steps", "4", "4"},
      {"first_column", "3", "3"},
      {"last_row", "40", "40"},
      {"target_threshold", "2500.5", "2500.5"},
      {"occupancy_limit", "1e-6", "9.9999999999999995e-07"},
      {"use_chip_enable_mask", "yes", "true"},
      {"apply_result", "off", "false"},
      {"max_stored_hits", "12345678901", "12345678901"},
  };
  for (const Case& c : cases) {
    ScanSettings s;
    ASSERT_TRUE(fei4::setSetting(s, c.name, c.text).ok) << c.name;
    bool found = false;
    for (const auto& field : fei4::settingFields(s)) {
      if (std::string(field.name) != c.name) continue;
      found = true;
      EXPECT_EQ(fei4::settingText(field.value), c.readBack) << c.name;
    }
    EXPECT_TRUE(found) << c.name;
  }
  ScanSettings s;
  ASSERT_TRUE(fei4::setSetting(s, "first_row", "17").ok);
  // Region bounds are set through names of their own.
  EXPECT_EQ(s.region.firstRow, 17);
}

TEST(SettingsByName, BadNamesAndTextsAreRefusedAndNamed) {
  struct Case {
    const char* name;
    const char* text;
    const char* says;
  };
  const Case cases[] = {
      {"mask_step", "4", "unknown scan setting 'mask_step'; known: first_column, last_column"},
      {"mask_steps", "4x", "scan setting mask_steps: '4x' is not a whole number"},
      {"mask_steps", "", "is not a whole number"},
      {"mask_steps", "99999999999", "is not a whole number"},
      {"analog_charge", "nan", "is not a number"},
      {"analog_charge", "1e999", "is not a number"},
      {"apply_result", "maybe", "is not true or false"},
      {"max_stored_hits", "-1", "is not a whole number, 0 or more"},
  };
  for (const Case& c : cases) {
    ScanSettings s;
    const ScanSettings before = s;
    const fei4::Result status = fei4::setSetting(s, c.name, c.text);
    EXPECT_FALSE(status.ok) << c.name << "=" << c.text;
    EXPECT_NE(status.message.find(c.says), std::string::npos) << status.message;
    // A refused setting leaves the settings unchanged.
    EXPECT_EQ(s.maskSteps, before.maskSteps);
    EXPECT_EQ(s.analogCharge, before.analogCharge);
  }
}

TEST(SettingsByName, EveryFieldRoundTripsThroughItsText) {
  ScanSettings changed;
  int n = 0;
  for (const auto& field : fei4::settingFields(ScanSettings{})) {
    // A distinct value per field, as text of the field's kind.
    const std::string text =
        std::holds_alternative<const bool*>(field.value) ? "false" : std::to_string(7 + n++);
    ASSERT_TRUE(fei4::setSetting(changed, field.name, text).ok) << field.name;
  }
  ScanSettings copy;
  for (const auto& field : fei4::settingFields(changed)) {
    // Copying each field through its text must reproduce the changed settings.
    ASSERT_TRUE(fei4::setSetting(copy, field.name, fei4::settingText(field.value)).ok) << field.name;
  }
  const auto a = fei4::settingFields(changed);
  const auto b = fei4::settingFields(copy);
  // 22 fields are listed.
  ASSERT_EQ(a.size(), 22u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(fei4::settingText(a[i].value), fei4::settingText(b[i].value)) << a[i].name;
  }
  EXPECT_EQ(copy.region.lastRow, changed.region.lastRow);
}

}  // namespace
