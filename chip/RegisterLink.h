#ifndef CHIP_REGISTERLINK_H
#define CHIP_REGISTERLINK_H

#include <initializer_list>
#include <optional>

#include "chip/Internal.h"
#include "comm/CommunicationMgr.h"
#include "comm/RequestOutcome.h"

namespace fei4 {

// The words a controller uses for itself in the messages of a RegisterLink:
// the two controllers built on it speak the same protocol but name their
// operations differently.
struct FEI4_INTERNAL RegisterLinkNames {
  const char* owner;              // class named in refusals, e.g. "DaqControllerH"
  const char* chipIDOperation;    // named in the chip-ID range errors
  const char* chipMaskOperation;  // named in the chip-mask range error
  const char* chipMaskTrace;      // the operation line of the chip-mask write
};

// Request/acknowledge engine of the board firmware's register interface over
// one UDP socket manager. Every request is one CommandSet datagram of type
// 0xFF (rw 0x80 write, 0xC0 read; command ID and address both the firmware
// register) and waits for its own reply: rw 0x88 acknowledges a write, rw
// 0xC8 carries a register byte in payload byte 0.
//
// A RegisterLink is a short-lived view: it borrows the manager and the names
// of the controller that makes it and keeps no state beyond how its last
// request ended. Given the controller's RequestRecord, it resends a request
// whose reply did not come within the manager's time-out (up to
// record.retries times; register writes and reads are idempotent) and notes
// how each request ended.
//
// A manager without a buffer (initialize() not called) or without a socket
// (configure() not called) would send on a descriptor it does not own, so
// every request is refused then with -1 and a message at the errors level.
class FEI4_INTERNAL RegisterLink {
 public:
  RegisterLink(CommunicationMgr& link, const RegisterLinkNames& names, RequestRecord* record = nullptr);

  // Firmware registers the register map uses.
  enum Register {
    kBunchCounterReset = 3,
    kEventCounterReset = 5,
    kReadChipRegister = 9,
    kWriteChipRegister = 12,
    kGlobalReset = 19,
    kGlobalPulse = 21,
    kRunMode = 24,
    kDoutReadiness = 32,
    kChipMask = 33,
    kFirstChipID = 34,
  };

  // True when requests can go out; otherwise prints why not and is false.
  bool usable() const;
  // Prints the refusal for a controller whose initialize() has not run.
  void reportNotInitialized() const;

  // One request datagram; 0 when written, -1 when refused or not sent whole.
  int send(int rw, int commandID, int size, int address, const char* payload);
  // One register write; 0 when acknowledged, -1 otherwise.
  int write(int commandID, int size, int address, const char* payload);
  // One register read; the byte read, 1 when the reply carried no data, -1
  // when refused.
  int read(int commandID, int address);
  int readStatus(int reg);
  // 1 once the chip's readiness bit is set, -1 after 50000 polls, on a
  // range error or when refused.
  int chkDoutReadiness(int chip);
  // Polls reg until it reads 0, as often and as far apart as the readiness
  // poll; 0, or -1 with a message at the errors level when the polls ran
  // out or a read got no reply, and when refused.
  int chkCmdStatus(int reg);
  // 0 when written, -1 on a range error or when refused.
  int sendChipID(int chipIndex, int chipID);
  int sendChipMask(int mask);

  // Chip operations of the register map; 0 whatever the acknowledgement
  // said, -1 when refused.
  int bunchCounterReset(int chip);
  int eventCounterReset(int chip);
  int requestRegisterRead(int chip, int address);
  int writeRegister(int chip, int address, unsigned short value);
  int globalReset(int chip);
  int globalPulse(int chip, int width);
  int setRunMode(int chip);
  int setConfMode(int chip);

 private:
  // Writes the payload to a firmware register behind the operation's line.
  int chipOperation(const char* line, int reg, std::initializer_list<int> payload);
  // The register byte, or nothing when the reply was not register data.
  std::optional<int> readByte(int commandID, int address);
  std::optional<int> statusByte(int reg);
  // Printed at level (some range errors print at every verbosity).
  void reportRangeError(int level, const char* operation, const char* text) const;
  // Sends the request and reads its reply into reply, resending while the
  // reply does not come and retries are left; false when no whole reply came.
  bool exchange(int rw, int commandID, int size, int address, const char* payload, CommandSet& reply);
  void note(RequestOutcome outcome);
  int retries() const { return mRecord ? mRecord->retries : 0; }

  CommunicationMgr& mLink;
  const RegisterLinkNames& mNames;
  RequestRecord* mRecord;
  // How this view's last request ended, record or not.
  RequestOutcome mOutcome = RequestOutcome::kNone;
};

}  // namespace fei4

#endif
