#include "scan/ScanTarget.h"

namespace fei4 {

int MaskStep::stepOfPixel(int column, int row, int steps) {
  const bool oddColumn = column % 2 == 1;
  const int position = oddColumn ? kRows - row : row + kRows - 1;
  return steps > 0 ? position % steps : 0;
}

}  // namespace fei4
