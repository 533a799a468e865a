// Configures one FE-I4B chip through the board's firmware registers: loads
// the chip's start-up register values, writes global register 29 and reads
// global register 32 back. Takes no arguments and reads no files.
#include <iostream>

#include "comm/GlobalConfig.h"
#include "daq/DaqControllerH.h"
#include "daq/System.h"

namespace {

constexpr int kTcpPort = 24;
constexpr int kUdpPort = 4660;

int runChipSetup(DaqControllerH& daq, int chip) {
  if (daq.initialize() != 0) return -1;
  daq.mTcpComm.setIPAddressPort(BOARD_ADDRESS, kTcpPort);
  daq.mUdpComm.setIPAddressPort(BOARD_ADDRESS, kUdpPort);
  if (daq.configure() != 0) return -1;
  daq.enableDout(chip);
  daq.writeRegister(chip, 29, 7);
  daq.readRegister(chip, 32);
  return 0;
}

}  // namespace

int main() {
  GlobalConfig::get()->mVerbosity = VerbosityLevel::kTrace;

  System system;
  int moduleNumber = 1;
  int chipNumber = 0;
  system.createModules(&moduleNumber, 1);
  system.createChips(moduleNumber, &chipNumber, 1);
  system.print(std::cout);

  DaqControllerH daq;
  return runChipSetup(daq, chipNumber);
}
