#include "scan/ScanTarget.h"

namespace fei4 {

bool ChipConfiguration::operator==(const ChipConfiguration& other) const {
  if (globalRegisters != other.globalRegisters) return false;
  for (const ConfigurationLatch& latch : kConfigurationLatches) {
    if (this->*latch.map != other.*latch.map) return false;
  }
  return true;
}

int MaskStep::stepOfPixel(int column, int row, int steps) {
  const bool oddColumn = column % 2 == 1;
  const int position = oddColumn ? kRows - row : row + kRows - 1;
  return steps > 0 ? position % steps : 0;
}

}  // namespace fei4
