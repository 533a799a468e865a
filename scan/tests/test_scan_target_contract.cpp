/*
 * Checks that checkScanTarget accepts the in-memory chip and leaves its configuration as it found
 * it, and that it names each of several faults injected through FaultyTarget. FaultyTarget
 * forwards every call to its own FakeScanTarget and changes the call or its answer only for the
 * one fault it was built with. The last test runs scans on targets that give short maps or hits
 * off the matrix. It expects either a failure with a message or stray hits counted apart from the
 * pixels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "scan/FakeScanTarget.h"
#include "scan/ScanTargetContract.h"
#include "scan/Scans.h"

namespace {

using fei4::ChipConfiguration;
using fei4::PixelMap;
using fei4::PixelValue;
using fei4::Readout;
using fei4::Result;

// The in-memory chip with one fault of the kinds a link-backed
// implementation could have.
enum class Fault {
  None,
  RowsFromZero,
  IgnoresMaskStep,
  ForgetsRestore,
  AcceptsAnyPulser,
  ReadsBackStale,
  ShortSnapshot,
  ShortTrimMaps,
  HitsOffTheMatrix,
  GlobalRegisterOffByOne
};

class FaultyTarget : public fei4::ScanTarget {
 public:
  explicit FaultyTarget(Fault fault) : mFault(fault) {}

  Result readConfiguration(ChipConfiguration& out) override {
    Result status = mChip.readConfiguration(out);
    // Cuts the enable map to 100 values but keeps the chip's success status, so a caller must
    // check map sizes itself.
    if (mFault == Fault::ShortSnapshot) out.enable.values().resize(100);
    return status;
  }
  Result writeConfiguration(const ChipConfiguration& c) override {
    // Reports success without writing, so a restore never reaches the chip.
    return mFault == Fault::ForgetsRestore ? Result::success() : mChip.writeConfiguration(c);
  }
  Result readPixels(PixelValue which, PixelMap<std::uint8_t>& out) override {
    if (mFault == Fault::ReadsBackStale && which == PixelValue::Fdac) {
      // Answers an FDAC read with a map of 8s, whatever was written.
      out = PixelMap<std::uint8_t>(8);
      return Result::success();
    }
    Result status = mChip.readPixels(which, out);
    // 26879 is one value short of the 80 × 336 = 26880 pixel matrix.
    if (mFault == Fault::ShortTrimMaps && which != PixelValue::Enable) out.values().resize(26879);
    return status;
  }
  Result writePixels(PixelValue which, const PixelMap<std::uint8_t>& values) override {
    return mChip.writePixels(which, values);
  }
  Result setInjectionMode(fei4::InjectionMode mode) override { return mChip.setInjectionMode(mode); }
  Result setPulserDac(int dac) override {
    return mFault == Fault::AcceptsAnyPulser ? Result::success() : mChip.setPulserDac(dac);
  }
  Result selectMaskStep(const fei4::MaskStep& step) override {
    fei4::MaskStep chosen = step;
    // Turns every step into the only step of one, which selects every pixel, so pixels outside the
    // requested step also get hits.
    if (mFault == Fault::IgnoresMaskStep) chosen.count = 1, chosen.index = 0;
    return mChip.selectMaskStep(chosen);
  }
  Result inject(int count, Readout& out) override {
    Result status = mChip.inject(count, out);
    if (mFault == Fault::RowsFromZero) {
      // Shifts every row down by one, as if rows were counted from zero.
      for (auto& hit : out.hits) --hit.row;
    }
    if (mFault == Fault::HitsOffTheMatrix) {
      // Column 0, column 81 and row 337 lie off the matrix; the fourth hit lands on pixel 1/1 with
      // a ToT of 200.
      out.hits.push_back(fei4::Hit{0, 1, 5});
      out.hits.push_back(fei4::Hit{81, 1, 5});
      out.hits.push_back(fei4::Hit{1, 337, 5});
      out.hits.push_back(fei4::Hit{1, 1, 200});
    }
    return status;
  }
  Result trigger(int count, Readout& out) override { return mChip.trigger(count, out); }
  double electronsPerPulserStep() const override { return mChip.electronsPerPulserStep(); }
  Result writeGlobalRegister(int address, std::uint16_t value) override {
    // Writes to the next address instead of the one asked for.
    return mChip.writeGlobalRegister(mFault == Fault::GlobalRegisterOffByOne ? address + 1 : address, value);
  }

 private:
  Fault mFault;
  fei4::FakeScanTarget mChip;
};

TEST(ScanTargetContract, TheInMemoryChipConforms) {
  fei4::FakeScanTarget chip;
  ChipConfiguration before;
  ASSERT_TRUE(chip.readConfiguration(before).ok);
  const auto problems = fei4::checkScanTarget(chip);
  // The message operand is evaluated only when the expectation fails, so front() is reached only
  // on a non-empty list.
  EXPECT_TRUE(problems.empty()) << problems.front();
  ChipConfiguration after;
  ASSERT_TRUE(chip.readConfiguration(after).ok);
  EXPECT_EQ(after, before);
}

TEST(ScanTargetContract, EachFaultIsNamed) {
  struct Case {
    Fault fault;
    const char* named;
  };
  const Case cases[] = {
      // The shifted rows land on pixels the step did not select.
      {Fault::RowsFromZero,
       "digital injection: 166 pixels with the wrong number of hits, e.g. column 2 row 3"},
      {Fault::IgnoresMaskStep, "e.g. column 1 row 1: 5 hits, expected 0"},
      {Fault::ForgetsRestore, "differs from the snapshot"},
      {Fault::AcceptsAnyPulser, "a pulser setting of 1024 was accepted"},
      {Fault::ReadsBackStale, "pixel values read back differ from those written (maximum 15)"},
      {Fault::GlobalRegisterOffByOne,
       "after writeGlobalRegister(20) the global registers are not the snapshot's with that one word changed"},
  };
  for (const Case& c : cases) {
    FaultyTarget target(c.fault);
    const auto problems = fei4::checkScanTarget(target);
    std::string all;
    // The problems are joined so that each case only needs its phrase somewhere in the list.
    for (const auto& p : problems) all += p + "\n";
    EXPECT_NE(all.find(c.named), std::string::npos) << "expected: " << c.named << "\ngot:\n" << all;
  }
}

// The scans meet malformed answers with a failure that says what was
// wrong, never by reading past a map; stray hits are counted, not stored
// into a pixel that does not exist.
TEST(ScansOverAFaultyTarget, MalformedAnswersEndTheScanWithAMessage) {
  struct Case {
    Fault fault;
    fei4::ScanKind kind;
    const char* says;
  };
  const Case cases[] = {
      {Fault::ShortSnapshot, fei4::ScanKind::Noise,
       "configuration snapshot: the chip answered with 100 enable"},
      {Fault::ShortTrimMaps, fei4::ScanKind::TuneThreshold, "the chip answered with 26879 TDAC values"},
      {Fault::ShortTrimMaps, fei4::ScanKind::TuneTot, "the chip answered with 26879 FDAC values"},
  };
  for (const Case& c : cases) {
    FaultyTarget target(c.fault);
    fei4::ScanSettings s;
    s.kind = c.kind;
    s.region = {1, 2, 1, 10};
    const auto r = fei4::runScan(target, s);
    EXPECT_EQ(r.outcome, fei4::ScanOutcome::Failed) << c.says;
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
  }
  FaultyTarget stray(Fault::HitsOffTheMatrix);
  fei4::ScanSettings s;
  s.kind = fei4::ScanKind::Tot;
  s.region = {1, 2, 1, 10};
  const auto r = fei4::runScan(stray, s);
  ASSERT_EQ(r.outcome, fei4::ScanOutcome::Complete) << r.message;
  // Per burst three hits off the matrix; the added hit of pixel 1/1 counts
  // only in the burst of its own mask step, a stray in the seven others.
  EXPECT_EQ(r.strayHits, 8u * 3u + 7u);
  // 101 is pixel 1/1's 100 injections plus the one added hit.
  EXPECT_EQ(r.occupancy.at(1, 1), 101u);
  // The ToT of 200 is in the occupancy, not in the ToT histogram.
  std::uint32_t histogrammed = 0;
  const std::size_t first = fei4::PixelMap<float>::index(1, 1) * fei4::kTotBins;
  for (int bin = 0; bin < fei4::kTotBins; ++bin) histogrammed += r.totHistogram[first + bin];
  // Pixel 1/1's histogram holds only its 100 in-range ToTs. Each pixel's kTotBins bins start at
  // its pixel index times kTotBins.
  EXPECT_EQ(histogrammed, 100u);
  // Pixel 2/2 got no stray hit, and its mean is still computed.
  EXPECT_FALSE(std::isnan(r.totMean.at(2, 2)));
}

}  // namespace
