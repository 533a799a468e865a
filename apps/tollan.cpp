// Brings one FE-I4B chip behind the readout board into run mode through the
// TCP command controller. Everything it prints comes from the operations it
// calls, and a line naming the board's address and port when it cannot be
// reached; the exit status says whether the controller could be set up.
#include <iostream>

#include "comm/GlobalConfig.h"
#include "daq/DaqControllerN.h"
#include "daq/System.h"

#ifndef BOARD_ADDRESS
#error "BOARD_ADDRESS (the readout board's IPv4 address) must be defined by the build"
#endif

namespace {

constexpr int kBoardCommandPort = 24;
constexpr int kReplyTimeoutMs = 1000;
constexpr int kResends = 3;

}  // namespace

int main() {
  GlobalConfig::get()->mVerbosity = VerbosityLevel::kTrace;

  System system;
  int moduleID = 1;
  int chipID = 0;
  system.createModules(&moduleID, 1);
  system.createChips(moduleID, &chipID, 1);
  system.print(std::cout);

  DaqControllerN daq;
  if (daq.initialize() != 0) return -1;
  daq.mTcpComm.setIPAddressPort(BOARD_ADDRESS, kBoardCommandPort);
  daq.mTcpComm.setReceiveTimeout(kReplyTimeoutMs);
  daq.setRetries(kResends);
  if (daq.configure() != 0) {
    std::cerr << "tollan: no connection to the readout board at " << BOARD_ADDRESS << ", TCP port "
              << kBoardCommandPort << std::endl;
    return -1;
  }
  daq.enableDout(chipID);
  daq.setRunMode(chipID);
  return 0;
}
