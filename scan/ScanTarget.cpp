/*
 * Compares chip configurations register by register and latch by latch, gives ScanTarget a
 * single-register write built on a whole-configuration read and write, and maps pixels to mask
 * steps.
 */
#include "scan/ScanTarget.h"

#include <string>

namespace fei4 {

bool ChipConfiguration::operator==(const ChipConfiguration& other) const {
  if (globalRegisters != other.globalRegisters) return false;
  for (const ConfigurationLatch& latch : kConfigurationLatches) {
    // Walking kConfigurationLatches means a latch added to that list is compared without any
    // change here.
    if (this->*latch.map != other.*latch.map) return false;
  }
  return true;
}

Result ScanTarget::writeGlobalRegister(int address, std::uint16_t value) {
  ChipConfiguration configuration;
  Result status = readConfiguration(configuration);
  if (!status) return status;
  // Address 0 and any address beyond the snapshot's register list are refused before anything is
  // written.
  if (address < 1 || static_cast<std::size_t>(address) >= configuration.globalRegisters.size())
    return Result::failed("no global register " + std::to_string(address) + " in the chip's configuration");
  configuration.globalRegisters[static_cast<std::size_t>(address)] = value;
  return writeConfiguration(configuration);
}

int MaskStep::stepOfPixel(int column, int row, int steps) {
  // A position p falls in step p % steps; zero or negative steps put every pixel in step 0.
  return steps > 0 ? shiftRegisterPosition(column, row) % steps : 0;
}

}  // namespace fei4
