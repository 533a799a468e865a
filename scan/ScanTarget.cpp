#include "scan/ScanTarget.h"

namespace fei4 {

int MaskStep::stepOfPixel(int column, int row, int steps) {
  return steps > 0 ? shiftRegisterPosition(column, row) % steps : 0;
}

}  // namespace fei4
