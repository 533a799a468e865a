#ifndef BENCH_SUPPORT_CONTROLLERS_H
#define BENCH_SUPPORT_CONTROLLERS_H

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

}  // namespace fei4bench

#endif
