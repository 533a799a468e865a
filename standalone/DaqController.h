#ifndef STANDALONE_DAQCONTROLLER_H
#define STANDALONE_DAQCONTROLLER_H

#include "comm/CommunicationMgr.h"

namespace orlith {

// Self-contained readout controller over the board firmware's register
// interface: every request and reply travels on the one UDP channel mComm.
// It shares libVantor's class name but lives in namespace orlith and has no
// base class, no virtual operations and no TCP channel, so a program can use
// both libraries side by side.
//
// Requests before initialize() (no buffer) or before configure() (no
// socket) are refused with -1 and a message at level 200; nothing is sent.
class DaqController {
 public:
  DaqController();
  DaqController(const DaqController&) = delete;
  DaqController& operator=(const DaqController&) = delete;
  ~DaqController();

  int initialize();
  int configure();
  int finalize();

  int sendCommand(int rw, int commandID, int size, int address, char* payload);
  int writeCommand(int commandID, int size, int address, char* payload);
  int readCommand(int commandID, int address);
  int readStatus(int reg);
  int chkDoutReadiness(int chip);
  int chkCmdStatus(int reg);
  int setChipID(int chipIndex, int chipID);
  int setChipMask(int mask);

  int setConfMode(int chip);
  int setRunMode(int chip);
  int globalPulse(int chip, int width);
  int globalReset(int chip);
  int writeRegister(int chip, int address, unsigned short value);
  int eventCounterReset(int chip);
  int bunchCounterReset(int chip);
  // Asks the board for the register; its answer, if any, is not read.
  int readRegister(int chip, int address);
  int enableDout(int chip);

  CommunicationMgr mComm;
};

}  // namespace orlith

#endif
