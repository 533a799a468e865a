#ifndef BENCH_SUPPORT_CONTROLLERS_H
#define BENCH_SUPPORT_CONTROLLERS_H

#include <benchmark/benchmark.h>

#include <string>

#include "daq/DaqControllerH.h"
#include "daq/DaqControllerN.h"
#include "tests/support/EmulatorProcess.h"

namespace fei4bench {

// A command controller connected to 127.0.0.1:port, ready to send.
class ConnectedControllerN {
 public:
  explicit ConnectedControllerN(int port);
  bool connected() const { return mConnected; }
  DaqControllerN* operator->() { return &mDaq; }

 private:
  DaqControllerN mDaq;
  bool mConnected = false;
};

// A register controller whose register link goes to 127.0.0.1:udpPort and
// whose command link is connected to 127.0.0.1:tcpPort.
class ConnectedControllerH {
 public:
  ConnectedControllerH(int tcpPort, int udpPort);
  DaqControllerH* operator->() { return &mDaq; }

 private:
  DaqControllerH mDaq;
};

// The board-emulator program on free ports, quiet but for problems with
// the input; a benchmark that cannot have it is skipped with the reason.
class EmulatorBoard {
 public:
  EmulatorBoard(benchmark::State& state, const std::string& program);
  bool ready() const { return mProcess.listening(); }
  int tcpPort() const { return mProcess.tcpPort(); }
  int udpPort() const { return mProcess.udpPort(); }

 private:
  testsupport::EmulatorProcess mProcess;
};

}  // namespace fei4bench

#endif
