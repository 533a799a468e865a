#ifndef DATA_TOTCALIBRATION_H
#define DATA_TOTCALIBRATION_H

// Charge in electrons for each pixel and ToT, as a ToT calibration (a ToT
// scan at several charges, or a fit to one) measured it. A table rather than
// a formula: whatever the calibration's form, the caller evaluates it once
// per pixel and ToT, and the data path only looks the value up.

#include <array>
#include <cstddef>
#include <vector>

#include "data/TotCode.h"

namespace fei4 {

class TotCalibration {
 public:
  static constexpr int kColumns = 80;
  static constexpr int kRows = 336;
  // Charge for ToT 0..kLargestTot; index 0 is never looked up by a hit.
  using Curve = std::array<float, kLargestTot + 1>;

  // Every pixel with the same curve.
  explicit TotCalibration(const Curve& everyPixel);
  // One pixel's curve (column 1..80, row 1..336); false outside the matrix.
  bool setPixel(int column, int row, const Curve& curve);
  // Electrons for a hit; the pixel must lie in the matrix and tot within
  // 0..kLargestTot (the event builder checks both before asking).
  float charge(int column, int row, int tot) const {
    return mTable[index(column, row) * kCurveLength + static_cast<std::size_t>(tot)];
  }

 private:
  static constexpr std::size_t kCurveLength = kLargestTot + 1;
  static std::size_t index(int column, int row) {
    return static_cast<std::size_t>(row - 1) * kColumns + static_cast<std::size_t>(column - 1);
  }
  std::vector<float> mTable;
};

}  // namespace fei4

#endif
