/*
 * Constructors that bring the benchmark's controllers and the emulator up on loopback ports. Each
 * controller is initialized, then given its address, then configured.
 */
#include "bench/support/Controllers.h"

namespace fei4bench {

ConnectedControllerN::ConnectedControllerN(int port) {
  mDaq.initialize();
  mDaq.mTcpComm.setIPAddressPort("127.0.0.1", port);
  // The controller counts as connected only when configure() reports 0.
  mConnected = mDaq.configure() == 0;
}

ConnectedControllerH::ConnectedControllerH(int tcpPort, int udpPort) {
  mDaq.initialize();
  mDaq.mTcpComm.setIPAddressPort("127.0.0.1", tcpPort);
  mDaq.mUdpComm.setIPAddressPort("127.0.0.1", udpPort);
  mDaq.configure();
}

EmulatorBoard::EmulatorBoard(benchmark::State& state, const std::string& program)
    : mProcess(program, testsupport::withFreePorts({"-q"})) {
  if (!mProcess.listening()) state.SkipWithError("the board emulator did not start");
}

}  // namespace fei4bench
