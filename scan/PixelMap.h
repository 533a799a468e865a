#ifndef SCAN_PIXELMAP_H
#define SCAN_PIXELMAP_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chip/PixelLayout.h"

namespace fei4 {

// The FE-I4B pixel matrix, in the chip's 1-based wire coordinates: the
// chip layer's kColumns and kRows.
constexpr int kPixels = kPixelCount;

// A rectangle of pixels, inclusive bounds in wire coordinates. The default is
// the whole matrix.
struct PixelRegion {
  int firstColumn = 1;
  int lastColumn = kColumns;
  int firstRow = 1;
  int lastRow = kRows;

  bool contains(int column, int row) const {
    return column >= firstColumn && column <= lastColumn && row >= firstRow && row <= lastRow;
  }
  // True when the bounds lie inside the matrix and are not reversed.
  bool valid() const {
    return firstColumn >= 1 && lastColumn <= kColumns && firstColumn <= lastColumn && firstRow >= 1 &&
           lastRow <= kRows && firstRow <= lastRow;
  }
  int pixelCount() const { return (lastColumn - firstColumn + 1) * (lastRow - firstRow + 1); }
};

// One value per pixel, stored row-major as [row][column] with row 1 and
// column 1 at index 0: the layout of the result file's 336 x 80 datasets.
// An empty map (no storage) stands for "not measured".
template <typename T>
class PixelMap {
 public:
  PixelMap() = default;
  explicit PixelMap(T fill) : mValues(kPixels, fill) {}

  bool empty() const { return mValues.empty(); }
  T& at(int column, int row) { return mValues[index(column, row)]; }
  const T& at(int column, int row) const { return mValues[index(column, row)]; }
  static std::size_t index(int column, int row) {
    return static_cast<std::size_t>(row - 1) * kColumns + static_cast<std::size_t>(column - 1);
  }

  std::vector<T>& values() { return mValues; }
  const std::vector<T>& values() const { return mValues; }
  bool operator==(const PixelMap& other) const { return mValues == other.mValues; }
  bool operator!=(const PixelMap& other) const { return !(*this == other); }

 private:
  std::vector<T> mValues;
};

// Calls f(column, row) for every pixel of the region, row by row.
template <typename F>
void forEachPixel(const PixelRegion& region, F&& f) {
  for (int row = region.firstRow; row <= region.lastRow; ++row) {
    for (int column = region.firstColumn; column <= region.lastColumn; ++column) f(column, row);
  }
}

}  // namespace fei4

#endif
