/*
 * Drives the board over two links. Register requests go out on the UDP manager through a
 * fei4::RegisterLink built for each call, and register read-backs arrive on the TCP manager. The
 * outcome of each request is noted in mRequests. readRegister and readRegisterValue use that
 * outcome to decide on a resend, made only after a missing reply and at most mRequests.retries
 * times. initialize must run first, since it creates the buffers that initialized() checks;
 * configure then connects TCP and opens the UDP socket. Operations that need the command link
 * print an error and return -1.
 */
#include "daq/DaqControllerH.h"

#include <sstream>

#include "chip/RegisterLink.h"
#include "chip/StartupSequence.h"
#include "comm/GlobalConfig.h"
#include "comm/LogSink.h"

namespace {

// The ring size of the buffers that initialize creates for both links.
constexpr unsigned int kRingSize = 10000;

const fei4::RegisterLinkNames kNames = {"DaqControllerH", "sendChipID", "sendChipMask",
                                        "--CMD >> Send Chip Mask"};

// The register link on the controller's UDP manager, noting each request's
// outcome in the controller's record.
fei4::RegisterLink registerLink(CommunicationMgr& udp, RequestRecord& record) {
  // The link is built anew for each operation. Whatever must outlast the call lives in the record
  // passed by pointer.
  return fei4::RegisterLink(udp, kNames, &record);
}

// Reading without a command link would take bytes from whatever descriptor
// 0 is.
void reportNoReadBackLink() {
  logLine(VerbosityLevel::kErrors, "Error!! (DaqControllerH) no TCP connection to read the register back from.");
}

}  // namespace

DaqControllerH::DaqControllerH() : mResetChip(0) {}

DaqControllerH::~DaqControllerH() = default;

// Negative counts become 0, so a request is still sent once.
void DaqControllerH::setRetries(int retries) { mRequests.retries = retries > 0 ? retries : 0; }

// Only the buffers are checked, not the sockets: a controller whose connects failed still counts
// as initialized.
bool DaqControllerH::initialized() const { return mTcpComm.mBuffer && mUdpComm.mBuffer; }

int DaqControllerH::initialize() {
  mTcpComm.createBuffer(kRingSize, "TCP");
  mUdpComm.createBuffer(kRingSize, "UDP");
  return 0;
}

int DaqControllerH::configure() {
  if (!initialized()) {
    registerLink(mUdpComm, mRequests).reportNotInitialized();
    return -1;
  }
  // A board without its TCP side still takes register writes: the
  // connection's outcome shows in the manager's own messages only.
  mTcpComm.connect();
  // configure returns only the UDP socket's set-up result.
  return mUdpComm.createUDPSocket();
}

int DaqControllerH::finalize() { return 0; }

int DaqControllerH::BCReset() { return registerLink(mUdpComm, mRequests).bunchCounterReset(mResetChip); }

int DaqControllerH::ECReset() { return registerLink(mUdpComm, mRequests).eventCounterReset(mResetChip); }

int DaqControllerH::calPulse() { return 0; }

int DaqControllerH::readRegister(int chip, int address) {
  if (!initialized()) {
    registerLink(mUdpComm, mRequests).reportNotInitialized();
    return -1;
  }
  CommandSet readBack;
  // Each pass sends the request again. With retries 2, a read-back that never comes is requested 3
  // times, at attempts 0, 1 and 2.
  for (int attempt = 0;; ++attempt) {
    // The read-back comes on the command link: one that arrived late for an
    // earlier request must not pass for this one's.
    mTcpComm.discardStaleInput();
    // A nonzero return from the link ends the read with -1 and no dump.
    if (registerLink(mUdpComm, mRequests).requestRegisterRead(chip, address) != 0) return -1;
    // This is checked after the request, so the request is still sent. A descriptor of 0 means the
    // manager holds no connection.
    if (mTcpComm.mSocket <= 0) {
      reportNoReadBackLink();
      mRequests.note(RequestOutcome::kLinkClosed);
      return -1;
    }
    // A request the board did not acknowledge is counted already; its
    // read-back is still read and shown, as it may have come all the same.
    const bool requested = mRequests.outcome == RequestOutcome::kDone;
    // The loop stops once a read-back arrives, or after one try when the request was not
    // acknowledged. In the second case, receiveReadBack has replaced the outcome with the read's
    // failure.
    if (receiveReadBack(readBack) || !requested) break;
    // Only a missing reply earns a resend. Any other failure, or running out of retries, is
    // counted here, and note keeps the outcome that receiveReadBack set.
    if (mRequests.outcome != RequestOutcome::kNoReply || attempt >= mRequests.retries) {
      mRequests.note(mRequests.outcome);
      break;
    }
  }
  // readBack is dumped whether or not a read succeeded, and 0 is returned either way; callers
  // learn how the read went from mRequests.
  std::ostringstream dump;
  readBack.dump(dump);
  logText(VerbosityLevel::kAlways, dump.str());
  return 0;
}

bool DaqControllerH::receiveReadBack(CommandSet& readBack) {
  if (mTcpComm.read(readBack) == 0) return true;
  // This sets the outcome without counting it; the caller decides whether it is final and then
  // calls note.
  mRequests.outcome = failedReadOutcome(mTcpComm);
  return false;
}

int DaqControllerH::readRegisterValue(int chip, int address) {
  if (!initialized()) {
    registerLink(mUdpComm, mRequests).reportNotInitialized();
    mRequests.note(RequestOutcome::kNotSent);
    return -1;
  }
  // Unlike readRegister, this is checked before sending, so a missing read-back link costs no
  // request.
  if (mTcpComm.mSocket <= 0) {
    reportNoReadBackLink();
    mRequests.note(RequestOutcome::kNotSent);
    return -1;
  }
  for (int attempt = 0;; ++attempt) {
    mTcpComm.discardStaleInput();
    registerLink(mUdpComm, mRequests).requestRegisterRead(chip, address);
    // The link has already noted this outcome, so a request that was not acknowledged ends here
    // without a second count.
    if (mRequests.outcome != RequestOutcome::kDone) return -1;
    CommandSet readBack;
    if (receiveReadBack(readBack)) {
      const unsigned char* p = readBack.payload();
      // The firmware's read-back names channel and register before the value.
      const bool fits = readBack.rw() == 0xC8 && readBack.payloadSize() >= 4 && p[0] == (chip & 0xFF) &&
                        p[1] == (address & 0xFF);
      mRequests.note(fits ? RequestOutcome::kDone : RequestOutcome::kWrongReply);
      // The value is read big-endian from payload bytes 2 and 3. A reply that does not fit answers
      // -1 without a resend.
      return fits ? (p[2] << 8) | p[3] : -1;
    }
    // This follows the same resend rule as readRegister: a closed link or exhausted retries is
    // counted once, then -1 is returned.
    if (mRequests.outcome != RequestOutcome::kNoReply || attempt >= mRequests.retries) {
      mRequests.note(mRequests.outcome);
      return -1;
    }
  }
}

int DaqControllerH::writeRegister(int chip, int address, unsigned short value) {
  return registerLink(mUdpComm, mRequests).writeRegister(chip, address, value);
}

int DaqControllerH::globalReset(int chip) { return registerLink(mUdpComm, mRequests).globalReset(chip); }

int DaqControllerH::globalPulse(int chip, int width) {
  return registerLink(mUdpComm, mRequests).globalPulse(chip, width);
}

int DaqControllerH::setRunMode(int chip) { return registerLink(mUdpComm, mRequests).setRunMode(chip); }

int DaqControllerH::setConfMode(int chip) { return registerLink(mUdpComm, mRequests).setConfMode(chip); }

int DaqControllerH::sendUDPCommand(int rw, int commandID, int size, int address, char* payload) {
  return registerLink(mUdpComm, mRequests).send(rw, commandID, size, address, payload);
}

int DaqControllerH::writeUDPCommand(int commandID, int size, int address, char* payload) {
  return registerLink(mUdpComm, mRequests).write(commandID, size, address, payload);
}

int DaqControllerH::readUDPCommand(int commandID, int address) {
  return registerLink(mUdpComm, mRequests).read(commandID, address);
}

int DaqControllerH::readStatus(int reg) { return registerLink(mUdpComm, mRequests).readStatus(reg); }

int DaqControllerH::chkDoutReadiness(int chip) {
  return registerLink(mUdpComm, mRequests).chkDoutReadiness(chip);
}

int DaqControllerH::chkCmdStatus(int reg) { return registerLink(mUdpComm, mRequests).chkCmdStatus(reg); }

int DaqControllerH::sendChipID(int chipIndex, int chipID) {
  return registerLink(mUdpComm, mRequests).sendChipID(chipIndex, chipID);
}

int DaqControllerH::sendChipMask(int mask) { return registerLink(mUdpComm, mRequests).sendChipMask(mask); }

int DaqControllerH::enableDout(int chip) {
  // The link is checked once before the first write; after that, the loop relies on each write's
  // outcome.
  if (!registerLink(mUdpComm, mRequests).usable()) return -1;
  constexpr fei4::StartupSequence kSequence = fei4::StartupSequence::kImage;
  // The writes of the kImage startup sequence are sent in index order, starting at 0.
  for (int i = 0; i < fei4::startupWriteCount(kSequence); ++i) {
    const fei4::RegisterValue reg = fei4::startupWrite(kSequence, i);
    writeRegister(chip, reg.address, reg.value);
    // A board that left a write unanswered through all its resends would
    // make every later write wait out the same time-outs.
    if (mRequests.outcome == RequestOutcome::kNoReply) return -1;
  }
  return 0;
}

namespace {

// Prints why the operation failed and returns -1. logAccepts is asked first, so the message is not
// built when no sink keeps it.
int needsCommandLink(const char* operation) {
  if (logAccepts(VerbosityLevel::kErrors))
    logLine(VerbosityLevel::kErrors,
            std::string("ERROR in DaqControllerH::") + operation +
                "(...) : needs the command link (DaqControllerN); the register link has no path for it",
            LogStream::kError);
  return -1;
}

}  // namespace

// Every command-link operation below fails the same way, without reading its arguments or sending
// anything.
int DaqControllerH::sendCommandBits(const std::vector<unsigned char>&) { return needsCommandLink("sendCommandBits"); }

int DaqControllerH::trigger(int) { return needsCommandLink("trigger"); }

int DaqControllerH::writeFrontEnd(int, const std::vector<unsigned char>&) { return needsCommandLink("writeFrontEnd"); }

int DaqControllerH::writePixelConfig(int, const FEI4B&) { return needsCommandLink("writePixelConfig"); }

int DaqControllerH::readPixelConfig(int, FEI4B&) { return needsCommandLink("readPixelConfig"); }
