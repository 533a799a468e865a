#ifndef TESTS_SUPPORT_CONTROLLERLINKS_H
#define TESTS_SUPPORT_CONTROLLERLINKS_H

namespace testsupport {

// Brings a controller's links up against a board on loopback (the emulator
// or a test's own peer), the way the start programs do, and sets the reply
// time-out of both links (0 leaves them waiting as long as it takes).
// Returns the result of configure().
template <typename Controller>
auto connectController(Controller& daq, int tcpPort, int udpPort, int timeoutMs) -> decltype(daq.mTcpComm, int()) {
  daq.initialize();
  daq.mTcpComm.setIPAddressPort("127.0.0.1", tcpPort);
  daq.mUdpComm.setIPAddressPort("127.0.0.1", udpPort);
  const int configured = daq.configure();
  daq.mTcpComm.setReceiveTimeout(timeoutMs);
  daq.mUdpComm.setReceiveTimeout(timeoutMs);
  return configured;
}

// The same for libOrlith's controller, whose one link is UDP.
template <typename Controller>
auto connectController(Controller& daq, int /*tcpPort*/, int udpPort, int timeoutMs) -> decltype(daq.mComm, int()) {
  daq.initialize();
  daq.mComm.setIPAddressPort("127.0.0.1", udpPort);
  const int configured = daq.configure();
  daq.mComm.setReceiveTimeout(timeoutMs);
  return configured;
}

}  // namespace testsupport

#endif
