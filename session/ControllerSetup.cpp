/*
 * Prepares a library controller for one board: it initialises the controller, points its TCP and
 * UDP links at the board's ports with the reply time-out, then configures it.
 */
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

}  // namespace fei4
