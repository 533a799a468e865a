#ifndef BENCH_SUPPORT_CONTROLLERS_H
#define BENCH_SUPPORT_CONTROLLERS_H

#include "daq/DaqControllerH.h"
#include "daq/DaqControllerN.h"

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

}  // namespace fei4bench

#endif
