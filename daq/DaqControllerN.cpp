/*
 * Sends FE-I4B chip commands to the board as payloads of A6Message packets over the single TCP
 * manager mTcpComm, and reads register values and firmware status back from reply headers.
 * initialize() sets status bit 0 and configure() sets bit 1; sendCommand refuses everything until
 * both are set, and finalize() clears them. Register, mode and reset operations encode a command
 * word in sendSlowCommand or sendFastCommand, which both go through sendCommand. readRegister and
 * readStatus then read replies and may resend. mRequests holds the outcome and attempt count of
 * the latest request for lastRequest().
 */
#include "daq/DaqControllerN.h"

#include <sstream>

#include "chip/StartupSequence.h"
#include "comm/A6Message.h"
#include "comm/GlobalConfig.h"
#include "comm/LogSink.h"
#include "daq/Decoder.h"
#include "daq/FEI4Command.h"

namespace {

// The record kind of a register's value in a read reply.
constexpr int kValueRecordHeader = 29;
constexpr int kValueRecordType = 4;

// The controller's own lines, printed whatever the verbosity.
void say(const char* line) { logLine(VerbosityLevel::kAlways, line); }

void sayAt(int level, const char* line) { logLine(level, line); }

// Decoder::decode reads exactly the first three bytes from this pointer, which are the record's
// header bytes.
const char* headerBytes(const A6Message& message) { return reinterpret_cast<const char*>(message.data()); }

}  // namespace

// Only bits 0 and 1 are set in this file, so this needs both initialize() and configure() to have
// run since the last finalize().
bool DaqControllerN::ready() const { return mStatus.count() >= 2; }

// A negative count is clamped, so -3 becomes 0 and resend() is then never true.
void DaqControllerN::setRetries(int retries) { mRequests.retries = retries > 0 ? retries : 0; }

// A read result of 0 means a whole reply arrived; any other result has its cause taken from the
// manager and stored as the outcome.
bool DaqControllerN::receive(A6Message& reply) {
  if (mTcpComm.read(reply) == 0) return true;
  mRequests.outcome = failedReadOutcome(mTcpComm);
  return false;
}

// Only a missing reply is retried; a refused request or a wrong reply is not. With retries set to
// 2, attempts 0 and 1 may resend, which allows at most three sends.
bool DaqControllerN::resend(int attempt) const {
  return mRequests.outcome == RequestOutcome::kNoReply && attempt < mRequests.retries;
}

int DaqControllerN::initialize() {
  say("DaqControllerN::initialize()");
  mTcpComm.createBuffer(kBufferSize, "TCP");
  mStatus.set(0);
  return 0;
}

int DaqControllerN::configure() {
  say("DaqControllerN::configure()");
  if (!mStatus.test(0)) {
    say("DaqController::configure() : Retry AFTER calling DaqController::initialize()");
    return -1;
  }
  // The result is returned unchanged, so a failed connect still reaches the caller as its error
  // code.
  const int result = mTcpComm.connect();
  // Set even when the connection failed: later commands then meet the
  // manager's own error reports instead of a silent refusal.
  mStatus.set(1);
  return result;
}

int DaqControllerN::finalize() {
  // Clears both bits, so every command is refused until initialize() and configure() run again.
  mStatus.reset();
  return 0;
}

int DaqControllerN::BCReset() {
  sayAt(VerbosityLevel::kOperations, "--CMD >> Bunch Counter Reset");
  return sendFastCommand(kBunchCounterReset);
}

int DaqControllerN::ECReset() {
  sayAt(VerbosityLevel::kOperations, "--CMD >> Event Counter Reset");
  return sendFastCommand(kEventCounterReset);
}

int DaqControllerN::calPulse() {
  sayAt(VerbosityLevel::kOperations, "--CMD >> Calibration Pulse");
  return sendFastCommand(kCalibrationPulse);
}

int DaqControllerN::readRegister(int chip, int address) {
  sayAt(VerbosityLevel::kOperations, "--CMD >> Read Register....");
  for (int attempt = 0;; ++attempt) {
    sendSlowCommand(kReadRegister, chip, address, 0);
    mRequests.attempts = attempt + 1;
    // This is captured before any read, because receive() overwrites mRequests.outcome when a read
    // fails.
    const bool sent = mRequests.outcome == RequestOutcome::kDone;

    // The board answers with an address record, then a value record.
    Decoder decoder;
    sayAt(VerbosityLevel::kTransport, "---Received a message from the server ...");
    A6Message reply;
    bool whole = receive(reply);
    decoder.decode(headerBytes(reply));
    // Both records of a read come together: when the first never came, the
    // second will not either, and waiting for it would double the time-out.
    const bool timedOut =
        !whole && mRequests.outcome == RequestOutcome::kNoReply && mTcpComm.receiveTimeout() > 0;
    if (!timedOut) {
      whole = receive(reply) && whole;
      decoder.decode(headerBytes(reply));
    }
    // A refused request takes precedence over whatever the reads recorded.
    if (!sent) mRequests.outcome = RequestOutcome::kNotSent;
    if (sent && whole) {
      // The header and type come from the last record decoded, which is the second one when both
      // were read.
      const bool valueRecord =
          decoder.mRecordHeader == kValueRecordHeader && decoder.mRecordType == kValueRecordType;
      mRequests.outcome = valueRecord ? RequestOutcome::kDone : RequestOutcome::kWrongReply;
    }
    // Only a request that went out whole but got no whole reply is sent again.
    if (sent && !whole && resend(attempt)) continue;
    // Unsigned on purpose: as a signed 16-bit number 0xFFFF would read as -1,
    // the failure code.
    return static_cast<int>(decoder.mValue);
  }
}

int DaqControllerN::writeRegister(int chip, int address, unsigned short value) {
  sayAt(VerbosityLevel::kOperations, "--CMD >> Write Register");
  return sendSlowCommand(kWriteRegister, chip, address, value);
}

int DaqControllerN::globalReset(int chip) {
  sayAt(VerbosityLevel::kOperations, "--CMD >> Global Reset");
  return sendSlowCommand(kGlobalReset, chip, 0, 0);
}

int DaqControllerN::globalPulse(int chip, int width) {
  sayAt(VerbosityLevel::kOperations, "--CMD >> Global Pulse");
  return sendSlowCommand(kGlobalPulse, chip, width, 0);
}

int DaqControllerN::setRunMode(int chip) {
  sayAt(VerbosityLevel::kOperations, "--CMD >> Set RunMode");
  return sendSlowCommand(kSetMode, chip, kRunModeField, 0);
}

int DaqControllerN::setConfMode(int chip) {
  sayAt(VerbosityLevel::kOperations, "--CMD >> Set ConfMode");
  return sendSlowCommand(kSetMode, chip, kConfModeField, 0);
}

int DaqControllerN::enableDout(int chip) {
  constexpr fei4::StartupSequence kSequence = fei4::StartupSequence::kThresholdFirstOnly;
  for (int i = 0; i < fei4::startupWriteCount(kSequence); ++i) {
    const fei4::RegisterValue w = fei4::startupWrite(kSequence, i);
    // Each write's result is ignored, so a refused write does not stop the sequence or change the
    // 0 returned.
    writeRegister(chip, w.address, w.value);
  }
  return 0;
}

int DaqControllerN::sendCommand(int commandID, int size, char* payload) {
  // The outcome is reset first, so a refusal below reads as not sent, with one attempt.
  mRequests.outcome = RequestOutcome::kNotSent;
  mRequests.attempts = 1;
  if (!ready()) {
    logLine(VerbosityLevel::kErrors, "ERROR in DaqController::sendCommand(...) : Status error", LogStream::kError);
    return -1;
  }
  A6Message message(kMessageType);
  message.mCommandID = static_cast<unsigned char>(commandID);
  if (message.setPayload(payload, size) != 0) {
    logLine(VerbosityLevel::kErrors, "ERROR in DaqController::sendCommand(...) : Payload size error",
            LogStream::kError);
    return -1;
  }
  sayAt(VerbosityLevel::kTransport, "---send a command to the server....");
  if (logAccepts(VerbosityLevel::kTrace)) {
    std::ostringstream dump;
    message.dump(dump);
    logText(VerbosityLevel::kTrace, dump.str());
  }
  // A short write is recorded as not sent, but the function still returns 0. Only lastRequest()
  // shows the failure.
  const bool whole = mTcpComm.write(message) == message.packetSize();
  mRequests.outcome = whole ? RequestOutcome::kDone : RequestOutcome::kNotSent;
  return 0;
}

int DaqControllerN::readStatus(int reg) {
  sayAt(VerbosityLevel::kOperations, "--CMD >> Read Register Status in Firmware");
  // Only the low byte is sent: for example, reg 0x1FF goes out as 0xFF. The reply check below
  // compares against the same byte.
  char registerByte = static_cast<char>(reg);
  A6Message reply;
  for (int attempt = 0;; ++attempt) {
    const bool sent = sendCommand(kStatusReadCommandID, 1, &registerByte) == 0;
    mRequests.attempts = attempt + 1;
    // Read even when the request was refused; a manager without a socket
    // answers at once with an empty reply.
    reply = A6Message();
    const bool whole = receive(reply);
    if (!sent) mRequests.outcome = RequestOutcome::kNotSent;
    if (sent && whole) {
      // The reply's type byte must echo the register byte that was asked for.
      const bool fits = reply.type() == (reg & 0xFF);
      mRequests.outcome = fits ? RequestOutcome::kDone : RequestOutcome::kWrongReply;
    }
    if (sent && !whole && resend(attempt)) continue;
    break;
  }
  // Printed even when the read failed, in which case it shows whatever the last reply held.
  logLine(VerbosityLevel::kAlways,
          "address: " + std::to_string(reply.type()) + ", value: " + std::to_string(reply.commandID()));
  return reply.commandID();
}

int DaqControllerN::sendSlowCommand(int code, int chip, int field, unsigned short data) {
  char bytes[kSlowCommandBytes];
  bitset2chararray(bytes, slowCommandWord(code, chip, field, data));
  // sendCommand's result is dropped, as the header states.
  sendCommand(kChipCommandID, kSlowCommandBytes, bytes);
  return 0;
}

int DaqControllerN::sendFastCommand(int code) {
  char bytes[kFastCommandBytes];
  fastCommandBytes(bytes, fastCommandWord(code));
  sendCommand(kChipCommandID, kFastCommandBytes, bytes);
  return 0;
}
