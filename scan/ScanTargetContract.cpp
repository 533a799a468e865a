/*
 * Checks a ScanTarget implementation against what the scans rely on and returns a list of problem
 * texts, empty when it found none. Checker::run takes a snapshot and then runs checks in a fixed
 * order: the snapshot's shape, a single global register write, pixel value round trips, refusal of
 * out-of-range input, and digital and analog injection into a corner with one masked pixel. Each
 * check records its problems and carries on; a failed call usually ends only the check it belongs
 * to. The checks change the chip, so run finally writes the snapshot back and reads it again to
 * confirm the target is as it was found.
 */
#include "scan/ScanTargetContract.h"

#include <cmath>
#include <map>
#include <utility>

#include "scan/GlobalDacs.h"

namespace fei4 {

namespace {

// Two double columns, the first and last rows included.
const PixelRegion kCorner{1, 4, 1, kRows};
// A pixel selected by step 3 of kSteps must report exactly kInjections hits per burst; every other
// pixel must report none.
constexpr int kSteps = 16;
constexpr int kInjections = 5;

class Checker {
 public:
  explicit Checker(ScanTarget& target) : mTarget(target) {}

  std::vector<std::string> run() {
    ChipConfiguration original;
    // Without a snapshot nothing could be restored, so no check runs.
    if (!expect(mTarget.readConfiguration(original), "readConfiguration")) return mProblems;
    checkSnapshot(original);
    checkGlobalRegister(original);
    checkPixelValues();
    checkRefusals();
    checkDigitalInjection();
    checkAnalogInjection();
    expect(mTarget.writeConfiguration(original), "writeConfiguration of the snapshot");
    ChipConfiguration after;
    if (expect(mTarget.readConfiguration(after), "readConfiguration after restoring") && after != original) {
      problem("the configuration read after writing the snapshot back differs from the snapshot");
    }
    return mProblems;
  }

 private:
  void problem(const std::string& text) { mProblems.push_back(text); }

  // Returns the status's ok flag, so that calls can be chained with && and the chain stops at the
  // first failure, whose message is recorded.
  bool expect(const Result& status, const std::string& what) {
    if (!status) problem(what + " failed: " + status.message);
    return status.ok;
  }

  void checkSnapshot(const ChipConfiguration& c) {
    if (c.globalRegisters.size() != 36) {
      problem("the snapshot holds " + std::to_string(c.globalRegisters.size()) + " global registers, not 36");
    }
    for (const ConfigurationLatch& latch : kConfigurationLatches) {
      if ((c.*latch.map).values().size() != static_cast<std::size_t>(kPixels)) {
        problem(std::string("the snapshot's ") + latch.what + " map does not hold 26880 pixels");
      }
    }
  }

  // The global tunings' call: one register word changes, the others stay.
  void checkGlobalRegister(const ChipConfiguration& original) {
    // A snapshot of the wrong size has already been reported by checkSnapshot, and this check
    // needs all 36 words.
    if (original.globalRegisters.size() != 36) return;
    std::vector<std::uint16_t> wanted = original.globalRegisters;
    const unsigned fine = globalField(wanted, kThresholdFineField);
    // The new value always differs from the current one (fine - 1, or 1 when fine is 0), so a
    // write that did nothing is detected. The returned address is the register that holds the
    // field.
    const int address = setGlobalField(wanted, kThresholdFineField, fine == 0 ? 1 : fine - 1);
    if (!expect(mTarget.writeGlobalRegister(address, wanted[static_cast<std::size_t>(address)]),
                "writeGlobalRegister"))
      return;
    ChipConfiguration after;
    if (expect(mTarget.readConfiguration(after), "readConfiguration after writeGlobalRegister") &&
        after.globalRegisters != wanted) {
      problem("after writeGlobalRegister(" + std::to_string(address) +
              ") the global registers are not the snapshot's with that one word changed");
    }
  }

  void checkPixelValues() {
    // Each value is paired with its largest legal setting: 1 for Enable, kTdacMax for TDAC and
    // kFdacMax for FDAC.
    const std::pair<PixelValue, int> values[] = {
        {PixelValue::Enable, 1}, {PixelValue::Tdac, 31}, {PixelValue::Fdac, 15}};
    for (const auto& [which, maximum] : values) {
      PixelMap<std::uint8_t> pattern(0);
      for (int p = 0; p < kPixels; ++p)
        pattern.values()[p] = static_cast<std::uint8_t>((p * 7 + p / kColumns) % (maximum + 1));
      PixelMap<std::uint8_t> back;
      if (!expect(mTarget.writePixels(which, pattern), "writePixels") ||
          !expect(mTarget.readPixels(which, back), "readPixels")) {
        continue;
      }
      if (back != pattern)
        problem("pixel values read back differ from those written (maximum " + std::to_string(maximum) + ")");
    }
  }

  // Each write here is one step past its limit (TDAC 32, pulser 1024) or has the wrong size, and a
  // target must refuse all of them.
  void checkRefusals() {
    PixelMap<std::uint8_t> tooLarge(0);
    tooLarge.at(3, 3) = 32;
    if (mTarget.writePixels(PixelValue::Tdac, tooLarge).ok) problem("a TDAC of 32 was accepted");
    if (mTarget.writePixels(PixelValue::Tdac, PixelMap<std::uint8_t>()).ok)
      problem("an empty pixel map was accepted");
    if (mTarget.setPulserDac(1024).ok) problem("a pulser setting of 1024 was accepted");
    const double eps = mTarget.electronsPerPulserStep();
    // The test is written so that NaN fails too. A non-positive value would make
    // pulserDacForCharge return 0 for every charge.
    if (!(eps > 0) || !std::isfinite(eps)) problem("the charge per pulser step is not a positive number");
  }

  // Enables the corner but one pixel, selects step 3 of 16 there.
  bool prepare(InjectionMode mode, int pulserDac) {
    // Every pixel outside the corner stays disabled, and so does mMasked inside it. The masked
    // pixel checks that the Enable latches, not only the mask step, decide which pixels are read
    // out.
    PixelMap<std::uint8_t> enable(0);
    forEachPixel(kCorner, [&](int column, int row) { enable.at(column, row) = 1; });
    enable.at(mMasked.first, mMasked.second) = 0;
    return expect(mTarget.writePixels(PixelValue::Enable, enable), "writePixels(Enable)") &&
           expect(mTarget.setInjectionMode(mode), "setInjectionMode") &&
           expect(mTarget.setPulserDac(pulserDac), "setPulserDac") &&
           expect(mTarget.selectMaskStep(MaskStep{3, kSteps, kCorner}), "selectMaskStep");
  }

  // Hits per pixel of one burst, after checking their coordinates.
  std::map<std::pair<int, int>, int> injectBurst(const char* what) {
    std::map<std::pair<int, int>, int> seen;
    Readout readout;
    if (!expect(mTarget.inject(kInjections, readout), std::string("inject (") + what + ")")) return seen;
    // The coordinates are checked before counting, since an off-matrix hit cannot be placed in the
    // map.
    for (const Hit& hit : readout.hits) {
      if (hit.column < 1 || hit.column > kColumns || hit.row < 1 || hit.row > kRows) {
        problem(std::string(what) + ": a hit off the matrix: column " + std::to_string(hit.column) + " row " +
                std::to_string(hit.row));
        // The whole burst is discarded, so compare will also report the selected pixels as
        // missing.
        return {};
      }
      ++seen[{hit.column, hit.row}];
    }
    return seen;
  }

  void compare(const std::map<std::pair<int, int>, int>& seen, const char* what) {
    std::size_t wrong = 0;
    std::string example;
    forEachPixel(PixelRegion{}, [&](int column, int row) {
      // A pixel is expected to have hits only if step 3 of the corner selects it and it is not the
      // masked one.
      const bool injected =
          MaskStep{3, kSteps, kCorner}.selects(column, row) && std::make_pair(column, row) != mMasked;
      const auto found = seen.find({column, row});
      const int hits = found == seen.end() ? 0 : found->second;
      if (hits == (injected ? kInjections : 0)) return;
      // All wrong pixels are counted, but only the first is kept as an example, so the message
      // stays one line.
      if (wrong++ == 0) {
        example = "column " + std::to_string(column) + " row " + std::to_string(row) + ": " +
                  std::to_string(hits) + " hits, expected " + std::to_string(injected ? kInjections : 0);
      }
    });
    if (wrong) {
      problem(std::string(what) + ": " + std::to_string(wrong) +
              " pixels with the wrong number of hits, e.g. " + example +
              " (mask step 3 of 16 in columns 1-4)");
    }
  }

  void checkDigitalInjection() {
    // Digital injection does not use the pulser's charge, so DAC 0 is enough.
    if (prepare(InjectionMode::Digital, 0)) compare(injectBurst("digital"), "digital injection");
  }

  void checkAnalogInjection() {
    // The largest setting, 1023, must reach every selected pixel. The burst at DAC 0 that follows
    // must give no hits anywhere.
    if (!prepare(InjectionMode::Analog, 1023)) return;
    compare(injectBurst("analog at the largest charge"), "analog injection at the largest charge");
    if (!expect(mTarget.setPulserDac(0), "setPulserDac(0)")) return;
    const auto none = injectBurst("analog without charge");
    if (!none.empty()) problem("analog injection without charge gave hits");
  }

  ScanTarget& mTarget;
  std::vector<std::string> mProblems;
  // Row 336 of column 1 (position 0 of its double column) is in step 0;
  // this one is in step 3, so the mask is seen to work.
  const std::pair<int, int> mMasked{1, kRows - 3};
};

}  // namespace

// A new Checker is made on each call, so problems never carry over from an earlier check.
std::vector<std::string> checkScanTarget(ScanTarget& target) { return Checker(target).run(); }

}  // namespace fei4
