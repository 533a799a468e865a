#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scan/FakeScanTarget.h"
#include "scan/ScanTargetContract.h"

namespace {

using fei4::ChipConfiguration;
using fei4::PixelMap;
using fei4::PixelValue;
using fei4::Readout;
using fei4::Status;

// The in-memory chip with one fault of the kinds a link-backed
// implementation could have.
enum class Fault { None, RowsFromZero, IgnoresMaskStep, ForgetsRestore, AcceptsAnyPulser, ReadsBackStale };

class FaultyTarget : public fei4::ScanTarget {
 public:
  explicit FaultyTarget(Fault fault) : mFault(fault) {}

  Status readConfiguration(ChipConfiguration& out) override { return mChip.readConfiguration(out); }
  Status writeConfiguration(const ChipConfiguration& c) override {
    return mFault == Fault::ForgetsRestore ? Status::success() : mChip.writeConfiguration(c);
  }
  Status readPixels(PixelValue which, PixelMap<std::uint8_t>& out) override {
    if (mFault == Fault::ReadsBackStale && which == PixelValue::Fdac) {
      out = PixelMap<std::uint8_t>(8);
      return Status::success();
    }
    return mChip.readPixels(which, out);
  }
  Status writePixels(PixelValue which, const PixelMap<std::uint8_t>& values) override {
    return mChip.writePixels(which, values);
  }
  Status setInjectionMode(fei4::InjectionMode mode) override { return mChip.setInjectionMode(mode); }
  Status setPulserDac(int dac) override {
    return mFault == Fault::AcceptsAnyPulser ? Status::success() : mChip.setPulserDac(dac);
  }
  Status selectMaskStep(const fei4::MaskStep& step) override {
    fei4::MaskStep chosen = step;
    if (mFault == Fault::IgnoresMaskStep) chosen.count = 1, chosen.index = 0;
    return mChip.selectMaskStep(chosen);
  }
  Status inject(int count, Readout& out) override {
    Status status = mChip.inject(count, out);
    if (mFault == Fault::RowsFromZero) {
      for (auto& hit : out.hits) --hit.row;
    }
    return status;
  }
  Status trigger(int count, Readout& out) override { return mChip.trigger(count, out); }
  double electronsPerPulserStep() const override { return mChip.electronsPerPulserStep(); }

 private:
  Fault mFault;
  fei4::FakeScanTarget mChip;
};

TEST(ScanTargetContract, TheInMemoryChipConforms) {
  fei4::FakeScanTarget chip;
  ChipConfiguration before;
  ASSERT_TRUE(chip.readConfiguration(before).ok());
  const auto problems = fei4::checkScanTarget(chip);
  EXPECT_TRUE(problems.empty()) << problems.front();
  ChipConfiguration after;
  ASSERT_TRUE(chip.readConfiguration(after).ok());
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
  };
  for (const Case& c : cases) {
    FaultyTarget target(c.fault);
    const auto problems = fei4::checkScanTarget(target);
    std::string all;
    for (const auto& p : problems) all += p + "\n";
    EXPECT_NE(all.find(c.named), std::string::npos) << "expected: " << c.named << "\ngot:\n" << all;
  }
}

}  // namespace
