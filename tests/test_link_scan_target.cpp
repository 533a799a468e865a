// The scans over the command link against the board emulator: the scan
// interface's contract, and what digital, analog and threshold scans, the
// threshold tuning and the noise scan measure compared with the emulator's
// own pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "scan/ScanTargetContract.h"
#include "scan/Scans.h"
#include "session/LinkScanTarget.h"
#include "session/ScanPreparation.h"
#include "session/Session.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/SessionOnEmulator.h"

namespace {

// The threshold test passes these same numbers to the emulator as option strings, so the measured
// statistics are compared against what the emulator was told; change both together.
constexpr double kThresholdMean = 3000;
constexpr double kThresholdSigma = 150;
constexpr double kNoise = 100;

// A board emulator with the given pixel options, a session brought up on
// its command link, and the scan target of its chip.
class LinkScan {
 public:
  // Each step that fails leaves target() null, so every test checks it against nullptr before
  // using it.
  explicit LinkScan(std::vector<std::string> emulatorOptions = {})
      : mBoard(FEI4_BOARD_EMULATOR_PATH, options(std::move(emulatorOptions))) {
    // With no listening emulator no session is made at all, and session() must then not be called,
    // since mSession stays null.
    if (!mBoard.listening()) return;
    mSession = std::make_unique<fei4::Session>(testsupport::sessionOn(mBoard, fei4::LinkKind::kCommand),
                                               [](int, const std::string&) {});
    // A failed load returns before preparation, so mTarget stays empty and target() reports null.
    if (!mSession->load()) return;
    // A new emulator's chip is not up: the preparation brings it up and
    // gives its latches the start-up image.
    if (!fei4::prepareScan(*mSession, mSession->chips().front(), fei4::ScanBringup::kWhenNotUp, mTarget, mStart))
      mTarget.reset();
  }

  fei4::LinkScanTarget* target() { return mTarget.get(); }
  fei4::Session& session() { return *mSession; }

 private:
  // The fixed arguments come first and the caller's pixel options are appended after them, so a
  // test names only what it changes.
  static std::vector<std::string> options(std::vector<std::string> extra) {
    std::vector<std::string> args{"--address", "127.0.0.2", "--tcp-port", "0", "--udp-port", "0", "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Declared first, so destroyed last: the target and the session are torn down while the emulator
  // process still exists.
  testsupport::EmulatorProcess mBoard;
  std::unique_ptr<fei4::Session> mSession;
  std::unique_ptr<fei4::LinkScanTarget> mTarget;
  // Filled in by prepareScan alongside mTarget and kept for as long as this object lives.
  fei4::ScanStart mStart;
};

// count is the number of pixels that entered mean and sigma; a pixel holding NaN is not counted.
struct Statistics {
  double mean = 0;
  double sigma = 0;
  int count = 0;
};

// Mean and population sigma over the region's pixels, from one pass of sums and sums of squares;
// for the values 2 and 4, sum 6 and squares 20 give mean 3 and sigma sqrt(20/2 - 9) = 1.
Statistics statisticsOf(const fei4::PixelMap<float>& map, const fei4::PixelRegion& region) {
  Statistics s;
  double sum = 0, squares = 0;
  fei4::forEachPixel(region, [&](int column, int row) {
    const double v = map.at(column, row);
    if (std::isnan(v)) return;
    sum += v;
    squares += v * v;
    ++s.count;
  });
  // An empty region, or one holding only NaN, gives zeros with count 0 instead of dividing by
  // zero.
  if (s.count == 0) return s;
  s.mean = sum / s.count;
  // With all values equal, rounding can leave the difference slightly below zero, and sqrt would
  // then return NaN; the clamp gives sigma 0 instead.
  s.sigma = std::sqrt(std::max(0.0, squares / s.count - s.mean * s.mean));
  return s;
}

TEST(LinkScanTarget, ConformsToTheScanInterface) {
  LinkScan link;
  ASSERT_NE(link.target(), nullptr);
  // Each problem is reported as its own failure, so one run shows all of them instead of stopping
  // at the first.
  const std::vector<std::string> problems = fei4::checkScanTarget(*link.target());
  for (const std::string& problem : problems) ADD_FAILURE() << problem;
}

TEST(LinkScanTarget, RegisterLinkSessionsSayScansNeedTheCommandLink) {
  testsupport::EmulatorProcess board(FEI4_BOARD_EMULATOR_PATH,
                                     {"--address", "127.0.0.2", "--tcp-port", "0", "--udp-port", "0", "-q"});
  ASSERT_TRUE(board.listening());
  fei4::Session session(testsupport::sessionOn(board, fei4::LinkKind::kRegister), [](int, const std::string&) {});
  std::vector<fei4::ChipBringup> chips;
  ASSERT_TRUE(session.bringup(chips).ok);
  std::unique_ptr<fei4::LinkScanTarget> target;
  // On a register-link session the request must fail as a usage error that names the command link
  // and must leave target null.
  const fei4::Result result = session.scanTarget(chips.front().chip, target);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.failure, fei4::Failure::kUsage);
  EXPECT_NE(result.message.find("command link"), std::string::npos) << result.message;
  EXPECT_EQ(target, nullptr);
}

// Digital and analog injection: every enabled pixel of the region exactly
// `injections` times, masked ones and those outside never.
TEST(LinkScanTarget, OccupancyIsExactForEnabledPixelsAndZeroForMaskedOnes) {
  LinkScan link;
  ASSERT_NE(link.target(), nullptr);
  fei4::PixelMap<std::uint8_t> enable(1);
  const fei4::PixelRegion region{3, 10, 1, 336};  // four double columns, every row
  int masked = 0;
  fei4::forEachPixel(region, [&](int column, int row) {
    // About one pixel in eleven is masked, spread over columns and rows; for example 3:4 gives 21
    // + 12 = 33, a multiple of 11. Over the 2,688 pixels of the region that is roughly 244.
    if ((column * 7 + row * 3) % 11 == 0) {
      enable.at(column, row) = 0;
      ++masked;
    }
  });
  // Makes sure the pattern masks enough pixels that a scan ignoring the mask could not pass.
  ASSERT_GT(masked, 100);
  ASSERT_TRUE(link.target()->writePixels(fei4::PixelValue::Enable, enable));
  for (fei4::ScanKind kind : {fei4::ScanKind::Digital, fei4::ScanKind::Analog}) {
    SCOPED_TRACE(fei4::scanName(kind));
    fei4::ScanSettings settings;
    settings.kind = kind;
    settings.region = region;
    // The expected map below counts masked pixels as never hit, which only holds with the chip's
    // enable mask in use.
    settings.useChipEnableMask = true;
    const fei4::ScanResult result = fei4::runScan(*link.target(), settings);
    ASSERT_EQ(result.outcome, fei4::ScanOutcome::Complete) << result.message;
    EXPECT_EQ(result.strayHits, 0u);
    int wrong = 0;
    // The whole chip is checked, so hits outside the region also count as wrong; only the first
    // five mismatches are printed, but all are counted.
    for (int row = 1; row <= fei4::kRows; ++row) {
      for (int column = 1; column <= fei4::kColumns; ++column) {
        const bool on = region.contains(column, row) && enable.at(column, row) == 1;
        // An enabled pixel in the region must show exactly 100 hits, the count this test expects
        // with injections left at its default.
        if (result.occupancy.at(column, row) != (on ? 100u : 0u) && ++wrong <= 5)
          ADD_FAILURE() << "pixel " << column << ":" << row << " occupancy " << result.occupancy.at(column, row);
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// The threshold scan measures the emulator's thresholds and noise, and the
// threshold tuning narrows the spread around its target.
TEST(LinkScanTarget, ThresholdScanAndTuningMatchTheEmulatorsPixels) {
  LinkScan link({"--threshold-mean", "3000", "--threshold-sigma", "150", "--noise", "100", "--seed", "7"});
  ASSERT_NE(link.target(), nullptr);
  const fei4::PixelRegion region{1, 4, 1, 336};  // 1,344 pixels
  fei4::ScanSettings settings;
  settings.kind = fei4::ScanKind::Threshold;
  settings.region = region;
  settings.injections = 40;
  // The range must cover the tuning target as well, since the scan after tuning reuses these
  // settings.
  settings.pulserStart = 44;  // 56 steps +- 4 sigma, and the tuning target at 60
  settings.pulserStop = 72;
  const fei4::ScanResult before = fei4::runScan(*link.target(), settings);
  ASSERT_EQ(before.outcome, fei4::ScanOutcome::Complete) << before.message;
  const Statistics threshold = statisticsOf(before.threshold, region);
  const Statistics noise = statisticsOf(before.noise, region);
  // 1,344 * 99 / 100 is 1,330 in integer arithmetic, so more than 1,330 pixels must yield a
  // threshold.
  EXPECT_GT(threshold.count, region.pixelCount() * 99 / 100);
  // Allowed spread: 60 e on the mean, 15 e on sigma and 10 e on the noise.
  EXPECT_NEAR(threshold.mean, kThresholdMean, 0.02 * kThresholdMean);
  EXPECT_NEAR(threshold.sigma, kThresholdSigma, 0.10 * kThresholdSigma);
  EXPECT_NEAR(noise.mean, kNoise, 0.10 * kNoise);
  std::cout << "threshold scan, " << threshold.count << " pixels: threshold " << threshold.mean << " +- "
            << threshold.sigma << " e, noise " << noise.mean << " e (emulator " << kThresholdMean << " +- "
            << kThresholdSigma << ", " << kNoise << ")" << std::endl;

  // A copy, so region, injections and pulser range match the first scan; the scan after tuning
  // runs the unchanged settings again, which makes the two measurements comparable.
  fei4::ScanSettings tuning = settings;
  tuning.kind = fei4::ScanKind::TuneThreshold;
  tuning.targetThreshold = 3200;
  const fei4::ScanResult tuned = fei4::runScan(*link.target(), tuning);
  ASSERT_EQ(tuned.outcome, fei4::ScanOutcome::Complete) << tuned.message;
  const fei4::ScanResult after = fei4::runScan(*link.target(), settings);
  ASSERT_EQ(after.outcome, fei4::ScanOutcome::Complete) << after.message;
  const Statistics tunedThreshold = statisticsOf(after.threshold, region);
  // For a measured spread of 150 e the tuned sigma may be at most 37.5 e, and the tuned mean must
  // lie within 64 e of 3200.
  EXPECT_LE(tunedThreshold.sigma, threshold.sigma / 4) << "before " << threshold.sigma;
  EXPECT_NEAR(tunedThreshold.mean, tuning.targetThreshold, 0.02 * tuning.targetThreshold);
  std::cout << "threshold tuning to " << tuning.targetThreshold << " e: " << tunedThreshold.mean << " +- "
            << tunedThreshold.sigma << " e (before " << threshold.sigma << ")" << std::endl;
}

// The noise scan finds exactly the pixels the emulator makes noisy, masks
// them on the chip, and leaves the others enabled.
TEST(LinkScanTarget, NoiseScanMasksExactlyTheNoisyPixels) {
  // Listed in column order, since found is compared with this vector element by element and the
  // scan's noisy pixels must come out in the same order.
  const std::vector<std::pair<int, int>> noisy = {{2, 1}, {5, 170}, {8, 336}};
  std::vector<std::string> options;
  for (const auto& [column, row] : noisy) {
    options.emplace_back("--noisy-pixel");
    options.push_back(std::to_string(column) + ":" + std::to_string(row));
  }
  options.emplace_back("--noisy-pixel");
  options.emplace_back("40:100");  // outside the region: neither read out nor masked
  LinkScan link(options);
  ASSERT_NE(link.target(), nullptr);
  fei4::ScanSettings settings;
  settings.kind = fei4::ScanKind::Noise;
  settings.region = {1, 8, 1, 336};
  settings.triggers = 20000;
  const fei4::ScanResult result = fei4::runScan(*link.target(), settings);
  ASSERT_EQ(result.outcome, fei4::ScanOutcome::Complete) << result.message;
  std::vector<std::pair<int, int>> found;
  for (const fei4::NoisyPixel& pixel : result.noisyPixels) found.emplace_back(pixel.column, pixel.row);
  EXPECT_EQ(found, noisy);
  fei4::PixelMap<std::uint8_t> enable;
  ASSERT_TRUE(link.target()->readPixels(fei4::PixelValue::Enable, enable));
  int masked = 0;
  // Counted over the whole chip, so exactly three masked pixels means that 40:100 and every other
  // pixel stayed enabled.
  for (std::uint8_t on : enable.values()) masked += on == 0 ? 1 : 0;
  EXPECT_EQ(masked, 3);
  for (const auto& [column, row] : noisy) EXPECT_EQ(enable.at(column, row), 0) << column << ":" << row;
}

}  // namespace
