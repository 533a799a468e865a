#ifndef DAQ_DAQCONTROLLERH_H
#define DAQ_DAQCONTROLLERH_H

#include <vector>

#include "comm/RequestOutcome.h"
#include "daq/DaqController.h"
#include "daq/FEI4B.h"

// Readout controller that steers the board through its firmware registers:
// each chip operation is one acknowledged register write over UDP
// (mUdpComm); the firmware issues the chip commands itself. Register
// contents read back from a chip arrive as one CommandSet on TCP (mTcpComm).
//
// Requests before initialize() (no buffers) or before configure() (no UDP
// socket) are refused with -1 and a message at level 200; nothing is sent.
class DaqControllerH final : public DaqController {
 public:
  DaqControllerH();
  ~DaqControllerH();

  int initialize() override;
  int configure() override;
  int finalize() override;
  int BCReset() override;
  int ECReset() override;
  int calPulse() override;
  int readRegister(int chip, int address) override;
  int writeRegister(int chip, int address, unsigned short value) override;
  int globalReset(int chip) override;
  int globalPulse(int chip, int width) override;
  int setRunMode(int chip) override;
  int setConfMode(int chip) override;

  int sendUDPCommand(int rw, int commandID, int size, int address, char* payload);
  int writeUDPCommand(int commandID, int size, int address, char* payload);
  int readUDPCommand(int commandID, int address);
  int readStatus(int reg);
  int chkDoutReadiness(int chip);
  int chkCmdStatus(int reg);
  int sendChipID(int chipIndex, int chipID);
  int sendChipMask(int mask);
  // Writes the chip's start-up values; stops with -1 at a write that got
  // no reply even after its resends (a silent board).
  int enableDout(int chip);

  // The firmware's register interface has no path for command bits,
  // triggers or pixel data: these send nothing and return -1 with a message
  // (errors level) that names the command link, DaqControllerN.
  int sendCommandBits(const std::vector<unsigned char>& bits);
  int trigger(int count);
  int writeFrontEnd(int chip, const std::vector<unsigned char>& shiftRegisterBits);
  int writePixelConfig(int chipID, const FEI4B& chip);
  int readPixelConfig(int chipID, FEI4B& chip);

  // Chip index that ECReset() and BCReset() put into their request.
  int mResetChip;

  // Beside the operations above, which answer 0 whatever the board did:
  // how often a request whose reply did not come within the managers'
  // receive time-out is sent again (0, the default, never), and how the
  // last request ended (lastRequest().failures counts the requests and
  // read-backs that did not end done).
  void setRetries(int retries);
  const RequestRecord& lastRequest() const { return mRequests; }
  // The chip register's 16-bit value read back over the command link
  // (0 to 65535), or -1 when the request or the read-back failed;
  // lastRequest() says how. Prints only the trace lines of readRegister.
  int readRegisterValue(int chip, int address);

 private:
  // Reads one read-back on the command link; false when none came whole.
  bool receiveReadBack(CommandSet& readBack);
  RequestRecord mRequests;
  bool initialized() const;
};

#endif
