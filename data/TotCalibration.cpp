/*
 * Fills the per-pixel charge table: the constructor copies one curve into each pixel's
 * kCurveLength slots, and setPixel overwrites one pixel's slots only after checking its 1-based
 * column and row.
 */
#include "data/TotCalibration.h"

#include <algorithm>

namespace fei4 {

TotCalibration::TotCalibration(const Curve& everyPixel) : mTable(kColumns * kRows * kCurveLength) {
  for (std::size_t pixel = 0; pixel < std::size_t{kColumns} * kRows; ++pixel) {
    std::copy(everyPixel.begin(), everyPixel.end(), mTable.begin() + static_cast<std::ptrdiff_t>(pixel * kCurveLength));
  }
}

bool TotCalibration::setPixel(int column, int row, const Curve& curve) {
  if (column < 1 || column > kColumns || row < 1 || row > kRows) return false;
  std::copy(curve.begin(), curve.end(), mTable.begin() + static_cast<std::ptrdiff_t>(index(column, row) * kCurveLength));
  return true;
}

}  // namespace fei4
