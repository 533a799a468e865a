#ifndef DAQ_DAQCONTROLLER_H
#define DAQ_DAQCONTROLLER_H

#include <bitset>

#include "comm/CommunicationMgr.h"

// Common base of the readout controllers. It owns the two socket managers
// through which a controller talks to the board and the controller's status
// flags; every operation of the base does nothing and returns 0.
//
// The destructor is deliberately not virtual: controllers are created in
// place and destroyed as their concrete type, never deleted through a
// DaqController*. Concrete controllers are declared final, so deleting one
// through its own type is always well-defined.
class DaqController {
 public:
  DaqController();
  DaqController(const DaqController&) = delete;
  DaqController& operator=(const DaqController&) = delete;
  ~DaqController();

  virtual int initialize();
  virtual int configure();
  virtual int finalize();
  virtual int BCReset();
  virtual int ECReset();
  virtual int calPulse();
  virtual int readRegister(int chip, int address);
  virtual int writeRegister(int chip, int address, unsigned short value);
  virtual int globalReset(int chip);
  virtual int globalPulse(int chip, int width);
  virtual int setRunMode(int chip);
  virtual int setConfMode(int chip);

  CommunicationMgr mTcpComm;
  CommunicationMgr mUdpComm;
  // Bit 0: initialized, bit 1: configured.
  std::bitset<64> mStatus;
};

#endif
