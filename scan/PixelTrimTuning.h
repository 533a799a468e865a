#ifndef SCAN_PIXELTRIMTUNING_H
#define SCAN_PIXELTRIMTUNING_H

// Internal to the library: the search both pixel tunings (TDAC and FDAC)
// run, all pixels at once: measure every pixel at its current trim, keep the
// best trim seen so far, move each pixel's trim by the next step towards
// its target.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scan/RestoreOnExit.h"
#include "scan/ScanRun.h"

namespace fei4 {

// What was measured of one pixel at one trim.
struct TrimMeasure {
  std::uint32_t hits = 0;
  std::uint64_t totSum = 0;
  std::uint64_t totSumSq = 0;
};
std::optional<double> meanTot(const TrimMeasure& m);

struct PixelTrimTuning {
  PixelValue which;
  const char* name;  // "TDAC", "FDAC": in messages
  int start;
  std::vector<int> steps;  // moves after each measurement but the last
  int maximum;
  int signPerStep;  // kThresholdPerTdacSign or kTotPerFdacSign
  int pulserDac;
  // How far the measure is from the target (smaller is better; infinity when
  // it says nothing) and which way the tuned quantity must go (+1, -1, 0).
  std::function<double(const TrimMeasure&)> distance;
  std::function<int(const TrimMeasure&)> wanted;
  // The pixel still misses the target with its best trim.
  std::function<bool(const TrimMeasure&)> offTarget;
  bool keepsTot = false;  // fills the result's ToT maps from the last measures
};

// Runs the search on the pixels of the scan and fills the result: the trim
// before and after, the occupancy (and ToT) with the chosen trims, the
// pixels off target. A completed search leaves its trims on the chip when
// the settings ask for it.
Result tunePixelTrim(ScanRun& run, RestoreOnExit& restore, const PixelTrimTuning& tuning);

// The summary line of a trim: mean and spread after, and before.
std::string trimLines(const char* name, const PixelMap<std::uint8_t>& before, const PixelMap<std::uint8_t>& after,
                      const PixelMap<std::uint8_t>& measured);

}  // namespace fei4

#endif
