#include "bench/support/Controllers.h"

namespace fei4bench {

ConnectedControllerN::ConnectedControllerN(int port) {
  mDaq.initialize();
  mDaq.mTcpComm.setIPAddressPort("127.0.0.1", port);
  mConnected = mDaq.configure() == 0;
}

}  // namespace fei4bench
