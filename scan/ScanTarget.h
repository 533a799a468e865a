#ifndef SCAN_SCANTARGET_H
#define SCAN_SCANTARGET_H

#include <array>
#include <cstdint>
#include <vector>

#include "scan/PixelMap.h"
#include "chip/Result.h"

namespace fei4 {

// The scans' hit lives in an inline namespace: the data layer has a
// fei4::Hit of its own (data/RecordBatch.h), and a program that links both
// libraries must not see two layouts under one mangled name (their vector
// code would be merged by the linker). Headers name it scans::Hit, so that a file that sees both stays unambiguous.
inline namespace scans {
// One pixel hit as the data reader decoded it: wire coordinates (column
// 1..80, row 1..336) and the time over threshold in 25 ns units (1..16,
// already decoded from the record's ToT code).
struct Hit {
  std::uint8_t column = 0;
  std::uint16_t row = 0;
  std::uint8_t tot = 0;
};
}  // namespace scans

// What one burst of triggers brought back: the decoded hits and, when the
// target keeps them, the raw 24-bit data records they came from (in the low
// bits of each word). A target that does not keep records leaves them empty.
struct Readout {
  std::vector<scans::Hit> hits;
  std::vector<std::uint32_t> records;
};

enum class InjectionMode { Digital, Analog };

// The per-pixel values a scan reads and writes.
enum class PixelValue {
  Enable,  // Enable latch: 1 = read out, 0 = masked
  Tdac,    // 5-bit threshold trim, 0..31
  Fdac,    // 4-bit feedback trim, 0..15
};

// Everything a scan may change on the chip, as it was: the global register
// images (index = address, 0..35) and every pixel latch. A scan takes one
// before it starts and writes it back when it ends. Each map holds all
// 26,880 pixels, or is empty when the target does not know that latch; a
// scan refuses a snapshot with a map of any other size.
struct ChipConfiguration {
  std::vector<std::uint16_t> globalRegisters;
  PixelMap<std::uint8_t> enable;
  PixelMap<std::uint8_t> tdac;
  PixelMap<std::uint8_t> fdac;
  PixelMap<std::uint8_t> largeCapacitor;
  PixelMap<std::uint8_t> smallCapacitor;
  PixelMap<std::uint8_t> hitBus;

  bool operator==(const ChipConfiguration& other) const;
  bool operator!=(const ChipConfiguration& other) const { return !(*this == other); }
};

// The pixel latches of a configuration in one list, so that the snapshot
// check, the result file and the implementations walk the same six: the
// name the result file gives each, and how messages call it.
struct ConfigurationLatch {
  const char* name;
  const char* what;
  PixelMap<std::uint8_t> ChipConfiguration::*map;
};
inline constexpr std::array<ConfigurationLatch, 6> kConfigurationLatches = {{
    {"enable", "enable", &ChipConfiguration::enable},
    {"tdac", "TDAC", &ChipConfiguration::tdac},
    {"fdac", "FDAC", &ChipConfiguration::fdac},
    {"large_capacitor", "large capacitor", &ChipConfiguration::largeCapacitor},
    {"small_capacitor", "small capacitor", &ChipConfiguration::smallCapacitor},
    {"hitbus", "hitbus", &ChipConfiguration::hitBus},
}};

// Mask stepping, the chip's way: the same injection pattern is loaded into
// the 672-bit shift register of every double column, and step k of n
// selects the shift-register positions p with p % n == k. Position p of a
// double column is row 336 - p of its odd (left) column for p < 336 and row
// p - 335 of its even (right) column otherwise. Every pixel is thus in
// exactly one step, and each step holds about 672 / n pixels of every
// double column, spread over all rows.
struct MaskStep {
  int index = 0;       // k, 0 .. count - 1
  int count = 1;       // n, 1 .. 672
  PixelRegion region;  // only pixels inside it are injected

  // The step (0 .. steps - 1) that injects pixel (column, row).
  static int stepOfPixel(int column, int row, int steps);
  bool selects(int column, int row) const {
    return region.contains(column, row) && stepOfPixel(column, row, count) == index;
  }
};

// The chip as a scan sees it. The host's link-backed chip and the tests'
// fake implement it. Every call returns a Result; a failed call has changed
// at most what it was asked to change, and the scan stops at the first one.
// Calls come from one thread, one at a time.
class ScanTarget {
 public:
  virtual ~ScanTarget() = default;

  // Snapshot and restore of the whole chip configuration.
  virtual Result readConfiguration(ChipConfiguration& out) = 0;
  virtual Result writeConfiguration(const ChipConfiguration& configuration) = 0;

  // Read or write one per-pixel value for the whole matrix (26,880 values;
  // a scan refuses a read of any other size). The target keeps what it
  // wrote: a later read returns it.
  virtual Result readPixels(PixelValue which, PixelMap<std::uint8_t>& out) = 0;
  virtual Result writePixels(PixelValue which, const PixelMap<std::uint8_t>& values) = 0;

  // Digital injection fires the selected pixels' discriminator outputs
  // directly; analog injection puts the pulser's charge on their inputs.
  virtual Result setInjectionMode(InjectionMode mode) = 0;
  // Injection amplitude, 0..1023.
  virtual Result setPulserDac(int dac) = 0;
  // Makes exactly the pixels step.selects() names the ones that injections
  // reach (shift register in digital mode, capacitor latches in analog
  // mode). Which pixels are read out stays the Enable latches' business.
  virtual Result selectMaskStep(const MaskStep& step) = 0;

  // `count` times: inject, then trigger in time for the injected hits.
  // Appends what the triggers read out to `out`.
  virtual Result inject(int count, Readout& out) = 0;
  // `count` triggers at random times, no injection. Appends the readout.
  virtual Result trigger(int count, Readout& out) = 0;

  // Charge one pulser DAC step puts on a pixel in analog mode, in
  // electrons, with the capacitors the target injects through.
  virtual double electronsPerPulserStep() const = 0;

  // Writes one global register (address 1..35, all 16 bits); a later
  // readConfiguration returns it. The global tunings turn the threshold and
  // feedback DACs with it. This default goes through the whole
  // configuration (read, change the word, write all back), which any
  // target can do; a target with a cheaper path overrides it.
  virtual Result writeGlobalRegister(int address, std::uint16_t value);
};

}  // namespace fei4

#endif
