#include "session/ControllerSetup.h"

#include "daq/DaqController.h"

namespace fei4 {

int connectController(DaqController& daq, const BoardAddress& address) {
  daq.initialize();
  daq.mTcpComm.setIPAddressPort(address.address, address.tcpPort);
  daq.mTcpComm.setReceiveTimeout(address.timeoutMs);
  daq.mUdpComm.setIPAddressPort(address.address, address.udpPort);
  daq.mUdpComm.setReceiveTimeout(address.timeoutMs);
  return daq.configure();
}

void issueChipCommand(DaqController& daq, int wireChip, ChipCommand command, int width) {
  switch (command) {
    case ChipCommand::kRunMode: daq.setRunMode(wireChip); return;
    case ChipCommand::kConfMode: daq.setConfMode(wireChip); return;
    case ChipCommand::kGlobalReset: daq.globalReset(wireChip); return;
    case ChipCommand::kGlobalPulse: daq.globalPulse(wireChip, width); return;
    case ChipCommand::kBunchCounterReset: daq.BCReset(); return;
    case ChipCommand::kEventCounterReset: daq.ECReset(); return;
    case ChipCommand::kCalibrationPulse: daq.calPulse(); return;
  }
}

}  // namespace fei4
