#ifndef DAQ_DAQCONTROLLERN_H
#define DAQ_DAQCONTROLLERN_H

#include <vector>

#include "comm/RequestOutcome.h"
#include "daq/DaqController.h"
#include "daq/FEI4B.h"

// Readout controller that reaches the FE-I4B chips over one TCP connection to
// the board: every chip command travels as the payload of an A6Message of
// type 0xA6, and register contents and firmware status come back in
// A6Message headers. Nothing is sent unless the controller is both
// initialized and configured.
//
// final: the base destructor is not virtual, so the class must stay the most
// derived type of any object that is destroyed as a DaqControllerN.
class DaqControllerN final : public DaqController {
 public:
  static constexpr int kMessageType = 0xA6;
  static constexpr int kChipCommandID = 1;
  static constexpr int kStatusReadCommandID = 16;
  static constexpr unsigned int kBufferSize = 10000;

  int initialize() override;
  int configure() override;
  int finalize() override;
  int BCReset() override;
  int ECReset() override;
  int calPulse() override;
  // The register's 16-bit value, 0 to 65535; 0 when no value record came back.
  int readRegister(int chip, int address) override;
  int writeRegister(int chip, int address, unsigned short value) override;
  int globalReset(int chip) override;
  int globalPulse(int chip, int width) override;
  int setRunMode(int chip) override;
  int setConfMode(int chip) override;

  // Writes register 20 with 0x2641, then register 1 with 0.
  int enableDout(int chip);
  // 0 when the message was handed to the socket, -1 when refused (not
  // initialized and configured, or a payload outside 0 to 255 bytes).
  int sendCommand(int commandID, int size, char* payload);
  // The value byte (0 to 255) of the firmware status reply.
  int readStatus(int reg);
  // Both return 0 whatever sendCommand returned; a refusal shows in its message.
  int sendSlowCommand(int code, int chip, int field, unsigned short data);
  int sendFastCommand(int code);

  // Command bits, triggers and the pixel matrix. Each returns 0 when its
  // messages were handed to the socket and -1 when it refused (not
  // initialized and configured, a chip ID outside 0 to 15, a size out of
  // range), with a message at the errors level naming the reason.
  //
  // One message of FE-I4B command bits (command ID 1), as the chips read
  // them: most significant bit of the first byte first, zero bits idle,
  // 1 to 255 bytes. The caller keeps every command whole in it.
  int sendCommandBits(const std::vector<unsigned char>& bits);
  // count level-1 triggers (LV1, 11101), one every 16 bunch crossings so
  // that no two readout windows (at most 16 BCs) overlap; 127 to a message.
  int trigger(int count);
  // WrFrontEnd: the 672 bits of the double-column shift register, 84 bytes
  // in wire order (the first bit ends deepest: right column row 336 down to
  // row 1, then left column row 1 up to row 336), into the double columns
  // that Colpr_Mode and Colpr_Addr select. 695 bits, one message.
  int writeFrontEnd(int chip, const std::vector<unsigned char>& shiftRegisterBits);
  // Writes all 13 latches of every pixel of the chip from chip.mPixelLatches,
  // latch by latch (double column by double column, or all 40 at once
  // where the latch is the same in each); registers 2, 13, 21, 22 and 27,
  // which the sequence changes, are written back to chip.mRegisters, the
  // image the chip is taken to hold.
  int writePixelConfig(int chipID, const FEI4B& chip);
  // Reads all 13 latches back through the shift registers (SR_Read) into
  // chip.mPixelLatches, restoring the registers as above; the shift
  // registers hold zeros afterwards. -1, with chip unchanged, when an answer
  // is missing or not the records of the double column asked for.
  int readPixelConfig(int chipID, FEI4B& chip);

  // Beside the operations above, which answer 0 whatever the board did:
  // how often a register or status read whose reply did not come within
  // mTcpComm's receive time-out is sent again (0, the default, never), and
  // how the last request ended (a chip command counts as done once it was
  // handed to the socket whole: the command link acknowledges nothing).
  void setRetries(int retries);
  const RequestRecord& lastRequest() const { return mRequests; }

 private:
  bool ready() const;
  // Reads one reply; false, with the outcome noted, when none came whole.
  bool receive(A6Message& reply);
  // True when a failed read is worth a resend after the given attempt.
  bool resend(int attempt) const;
  RequestRecord mRequests;
};

#endif
