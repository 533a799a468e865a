/*
 * Carries out each firmware register request as send, read the reply, then check the reply's rw
 * byte. exchange() does the resending, and note() keeps the outcome in mOutcome and in the
 * RequestRecord when one is given. Requests check usable() before anything is sent. The chip
 * operations all funnel into chipOperation(), which packs byte payloads for write(), and the polls
 * go through statusByte() and readByte().
 */
#include "chip/RegisterLink.h"

#include <initializer_list>
#include <sstream>
#include <string>

#include "chip/ChipLimits.h"
#include "comm/CommandSet.h"
#include "comm/GlobalConfig.h"
#include "comm/LogSink.h"
#include "comm/ShortPause.h"

namespace fei4 {

namespace {

constexpr int kRequestType = 0xFF;
constexpr int kWriteRequest = 0x80;
constexpr int kReadRequest = 0xC0;
constexpr int kAcknowledgement = 0x88;
constexpr int kRegisterData = 0xC8;

// Status polls: how many at most, and the pause after each that did not
// show what the poll waits for.
constexpr int kStatusPolls = 50000;
constexpr unsigned int kStatusPollPause = 50;

void trace(int level, const char* line) { logLine(level, line); }

// The dump is built only when trace output is accepted, so the stream formatting costs nothing at
// lower verbosity.
void dumpAtDebug(const CommandSet& packet) {
  if (!logAccepts(VerbosityLevel::kTrace)) return;
  std::ostringstream dump;
  packet.dump(dump);
  logText(VerbosityLevel::kTrace, dump.str());
}

// Example: 0x1234 gives 0x34, so payload bytes keep only the low eight bits of each value.
char lowByte(int value) { return static_cast<char>(value & 0xFF); }

}  // namespace

RegisterLink::RegisterLink(CommunicationMgr& link, const RegisterLinkNames& names, RequestRecord* record)
    : mLink(link), mNames(names), mRecord(record) {}

void RegisterLink::note(RequestOutcome outcome) {
  mOutcome = outcome;
  if (mRecord) mRecord->note(outcome);
}

// The record's attempts counts every send, the first included. Worked case with retries 2: a
// missing reply at attempts 1 and 2 leads to a resend, and at attempt 3 the test 3 > 2 stops, so
// at most retries + 1 requests go out. The reply is reset before each read, so nothing from an
// earlier partial reply stays in it.
bool RegisterLink::exchange(int rw, int commandID, int size, int address, const char* payload,
                            CommandSet& reply) {
  for (int attempt = 1;; ++attempt) {
    if (mRecord) mRecord->attempts = attempt;
    if (send(rw, commandID, size, address, payload) != 0) {
      note(RequestOutcome::kNotSent);
      return false;
    }
    trace(VerbosityLevel::kTransport, "---reading a message from the server....");
    reply = CommandSet();
    const bool whole = mLink.read(reply) == 0;
    dumpAtDebug(reply);
    if (whole) return true;
    const RequestOutcome failure = failedReadOutcome(mLink);
    // Only a reply that did not come is worth asking for again; a closed
    // port will not answer a resend either.
    if (failure != RequestOutcome::kNoReply || attempt > retries()) {
      note(failure);
      return false;
    }
  }
}

void RegisterLink::reportNotInitialized() const {
  if (logAccepts(VerbosityLevel::kErrors)) {
    logLine(VerbosityLevel::kErrors,
            std::string("Error!! (") + mNames.owner +
                ") refused: call initialize() before configure() or any request; nothing was sent.");
  }
}

// A missing buffer is reported first, as initialize() not run; a socket descriptor of 0 or below
// counts as no socket.
bool RegisterLink::usable() const {
  if (!mLink.mBuffer) {
    reportNotInitialized();
    return false;
  }
  if (mLink.mSocket <= 0) {
    if (logAccepts(VerbosityLevel::kErrors)) {
      logLine(VerbosityLevel::kErrors, std::string("Error!! (") + mNames.owner +
                                           ") refused: no UDP socket, call configure() before any request; "
                                           "nothing was sent.");
    }
    return false;
  }
  return true;
}

int RegisterLink::send(int rw, int commandID, int size, int address, const char* payload) {
  if (!usable()) return -1;
  CommandSet request(kRequestType);
  request.mRW = static_cast<std::uint8_t>(rw);
  request.mCommandID = static_cast<std::uint8_t>(commandID);
  request.setAddress(static_cast<unsigned int>(address));
  // A size of 0 needs no payload pointer. Any other size needs a pointer whose bytes setPayload
  // accepts; otherwise nothing is sent.
  const bool payloadFits = size == 0 || (payload != nullptr && request.setPayload(payload, size) == 0);
  if (!payloadFits) {
    if (logAccepts(VerbosityLevel::kErrors)) {
      logLine(VerbosityLevel::kErrors, std::string("Error!! (") + mNames.owner + ") refused: a request carries 0 to " +
                                           std::to_string(CommandSet::kMaxPayloadSize) + " payload bytes, not " +
                                           std::to_string(size) + "; nothing was sent.");
    }
    return -1;
  }
  trace(VerbosityLevel::kTransport, "---send a command to the server....");
  dumpAtDebug(request);
  // A request that did not go out gets no reply: waiting for one would block.
  return mLink.write(request) == request.packetSize() ? 0 : -1;
}

// A refusal is noted here as kNotSent. A failed exchange has already noted its own outcome, so
// after it only a reply with the wrong rw is noted here.
int RegisterLink::write(int commandID, int size, int address, const char* payload) {
  if (!usable()) {
    note(RequestOutcome::kNotSent);
    return -1;
  }
  if (logAccepts(VerbosityLevel::kTransport))
    logLine(VerbosityLevel::kTransport, "CMD >> Write Register (add:" + std::to_string(address) + ")");
  CommandSet reply;
  // A reply whose payload never came (its length byte lied, or the time-out
  // ran out) still has its header: it acknowledges nothing.
  if (!exchange(kWriteRequest, commandID, size, address, payload, reply)) return -1;
  if (reply.rw() != kAcknowledgement) {
    note(RequestOutcome::kWrongReply);
    return -1;
  }
  trace(VerbosityLevel::kTrace, "received acknowledgement");
  note(RequestOutcome::kDone);
  return 0;
}

// Every caller checks usable() before this. The read request carries one zero byte as its payload.
std::optional<int> RegisterLink::readByte(int commandID, int address) {
  if (logAccepts(VerbosityLevel::kTransport))
    logLine(VerbosityLevel::kTransport, "CMD >> Read Register (add:" + std::to_string(address) + ")");
  const char zero = 0;
  CommandSet reply;
  if (!exchange(kReadRequest, commandID, 1, address, &zero, reply)) return std::nullopt;
  // A data reply without its data byte would otherwise read as the value 0,
  // which a status poll takes for "done".
  if (reply.rw() != kRegisterData || reply.payloadSize() < 1) {
    note(RequestOutcome::kWrongReply);
    return std::nullopt;
  }
  note(RequestOutcome::kDone);
  const int value = reply.payload()[0];
  if (logAccepts(VerbosityLevel::kTrace)) {
    logLine(VerbosityLevel::kTrace, "received register data");
    logLine(VerbosityLevel::kTrace, "address:" + std::to_string(reply.address()) + " = " + std::to_string(value));
  }
  return value;
}

// Any failure after the usable() check (no reply, a closed port, a wrong reply) also gives 1, the
// same as a register byte of 1. Only the RequestRecord tells them apart.
int RegisterLink::read(int commandID, int address) {
  if (!usable()) {
    note(RequestOutcome::kNotSent);
    return -1;
  }
  return readByte(commandID, address).value_or(1);
}

// The firmware register serves as both command ID and address.
std::optional<int> RegisterLink::statusByte(int reg) {
  trace(VerbosityLevel::kOperations, "--CMD >> Read Register Status in Firmware");
  return readByte(reg, reg);
}

int RegisterLink::readStatus(int reg) {
  if (!usable()) {
    note(RequestOutcome::kNotSent);
    return -1;
  }
  return statusByte(reg).value_or(1);
}

// Bit chip of register 32's byte is that chip's readiness. Example: status 0x05 shows chips 0 and
// 2 ready. A not-ready byte or a failed read costs one pause, up to 50000 polls, with no error
// message.
int RegisterLink::chkDoutReadiness(int chip) {
  if (chip < 0 || chip >= kChipsPerBoard) {
    logLine(VerbosityLevel::kAlways, "Error!! (chkDoutReadiness()) chip should be in 0-3.");
    return -1;
  }
  if (!usable()) return -1;
  for (int poll = 0; poll < kStatusPolls; ++poll) {
    // A failed read says nothing about readiness: it is polled again rather
    // than taken for a status byte.
    const std::optional<int> status = statusByte(kDoutReadiness);
    if (status && ((*status >> chip) & 1) != 0) return 1;
    shortPause(kStatusPollPause);
  }
  return -1;
}

// status == 0 holds only for a read that returned the byte 0. A nonzero byte or a wrong reply
// pauses and polls again; any other failed read ends the poll at once, with its outcome in the
// message.
int RegisterLink::chkCmdStatus(int reg) {
  if (!usable()) return -1;
  for (int poll = 0; poll < kStatusPolls; ++poll) {
    const std::optional<int> status = statusByte(reg);
    if (status == 0) return 0;
    // A reply that is not register data is an answer and polled past; a
    // read that got none will not get one by asking faster.
    if (!status && mOutcome != RequestOutcome::kWrongReply) {
      if (logAccepts(VerbosityLevel::kErrors)) {
        logLine(VerbosityLevel::kErrors, "Error!! (chkCmdStatus()) firmware register " + std::to_string(reg) +
                                             " could not be read (" + describe(mOutcome) + "); polling stopped.");
      }
      return -1;
    }
    shortPause(kStatusPollPause);
  }
  if (logAccepts(VerbosityLevel::kErrors)) {
    logLine(VerbosityLevel::kErrors, "Error!! (chkCmdStatus()) firmware register " + std::to_string(reg) +
                                         " did not read 0 within " + std::to_string(kStatusPolls) + " polls.");
  }
  return -1;
}

void RegisterLink::reportRangeError(int level, const char* operation, const char* text) const {
  if (logAccepts(level)) logLine(level, std::string("Error!! (") + operation + "()) " + text);
}

// The ID goes into the high nibble and the index into the low one. Example: chipID 5 at index 2
// gives 0x52, written to firmware register 36. Returns 0 whatever write() gave.
int RegisterLink::sendChipID(int chipIndex, int chipID) {
  if (chipIndex < 0 || chipIndex >= kChipsPerBoard) {
    reportRangeError(VerbosityLevel::kAlways, mNames.chipIDOperation, "chipIndex should be in 0-3.");
    return -1;
  }
  if (chipID < 0 || chipID > kMaxChipID) {
    reportRangeError(VerbosityLevel::kAlways, mNames.chipIDOperation, "chipID should be in 0000-1111 (0-15).");
    return -1;
  }
  if (!usable()) return -1;
  const char byte = lowByte(chipID * 16 + chipIndex);
  write(kFirstChipID + chipIndex, 1, kFirstChipID + chipIndex, &byte);
  return 0;
}

int RegisterLink::sendChipMask(int mask) {
  // The trace line is printed before the range check, so a rejected mask still shows it.
  trace(VerbosityLevel::kOperations, mNames.chipMaskTrace);
  if (mask < 0 || mask > kMaxChipMask) {
    reportRangeError(VerbosityLevel::kErrors, mNames.chipMaskOperation, "chipMask should be in 0000-1111 (0-15).");
    return -1;
  }
  if (!usable()) return -1;
  const char byte = lowByte(mask);
  write(kChipMask, 1, kChipMask, &byte);
  return 0;
}

// Values beyond kMaxPayloadSize are dropped, and each kept value is cut to its low byte. Returns 0
// once write() has run, whatever the acknowledgement, so callers learn of a failed write only
// through mOutcome and the record.
int RegisterLink::chipOperation(const char* line, int reg, std::initializer_list<int> payload) {
  if (!usable()) {
    note(RequestOutcome::kNotSent);
    return -1;
  }
  trace(VerbosityLevel::kOperations, line);
  // On the stack: one of these runs for every register write of a configuration.
  char bytes[CommandSet::kMaxPayloadSize];
  int size = 0;
  for (int value : payload) {
    if (size < CommandSet::kMaxPayloadSize) bytes[size++] = lowByte(value);
  }
  write(reg, size, reg, bytes);
  return 0;
}

int RegisterLink::bunchCounterReset(int chip) {
  return chipOperation("--CMD >> Bunch Counter Reset", kBunchCounterReset, {chip, 0x01});
}

int RegisterLink::eventCounterReset(int chip) {
  return chipOperation("--CMD >> Event Counter Reset", kEventCounterReset, {chip, 0x01});
}

int RegisterLink::requestRegisterRead(int chip, int address) {
  const int result = chipOperation("--CMD >> Read Register....", kReadChipRegister, {chip, address, 0x01});
  if (result == 0) trace(VerbosityLevel::kTransport, "---Received a message from the server ...");
  return result;
}

// The value goes high byte first: 0x1234 becomes the payload {chip, address, 0x12, 0x34, 0x01}.
int RegisterLink::writeRegister(int chip, int address, unsigned short value) {
  return chipOperation("--CMD >> Write Register", kWriteChipRegister,
                       {chip, address, value >> 8, value & 0xFF, 0x01});
}

int RegisterLink::globalReset(int chip) {
  return chipOperation("--CMD >> Global Reset", kGlobalReset, {chip, 0x01});
}

int RegisterLink::globalPulse(int chip, int width) {
  return chipOperation("--CMD >> Global Pulse", kGlobalPulse, {chip, width, 0x01});
}

int RegisterLink::setRunMode(int chip) {
  return chipOperation("--CMD >> Set RunMode", kRunMode, {chip, 0x38, 0x01});
}

// Same firmware register as setRunMode; only the second payload byte differs.
int RegisterLink::setConfMode(int chip) {
  return chipOperation("--CMD >> Set ConfMode", kRunMode, {chip, 0x07, 0x01});
}

}  // namespace fei4
