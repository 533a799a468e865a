// DaqControllerN's command bit streams: triggers, WrFrontEnd and the pixel
// configuration, built by the chip layer (chip/CommandStream.h,
// chip/PixelSequence.h) and sent as command-link messages.
#include <string>

#include "chip/CommandStream.h"
#include "chip/PixelSequence.h"
#include "comm/A6Message.h"
#include "comm/GlobalConfig.h"
#include "comm/LogSink.h"
#include "daq/DaqControllerN.h"

namespace {

// One trigger every 16 bunch crossings: the LV1 and 11 idle bits.
constexpr int kTriggerSpacingBits = 16;

void sayAt(int level, const char* line) { logLine(level, line); }

// The message is built only when the errors level is accepted; the result is -1 in every case.
int refuse(const char* operation, const std::string& why) {
  if (logAccepts(VerbosityLevel::kErrors))
    logLine(VerbosityLevel::kErrors, std::string("ERROR in DaqControllerN::") + operation + "(...) : " + why,
            LogStream::kError);
  return -1;
}

// Accepts 16 IDs, 0 through 15 inclusive.
bool isChipID(int chip) { return chip >= 0 && chip <= 15; }

int refuseChipID(const char* operation) { return refuse(operation, "chip ID should be in 0-15."); }

// Each message of the stream in turn; -1 at the first that is refused or
// whose write failed (sendCommand keeps its 0 then, and only the request's
// record tells).
int sendStream(DaqControllerN& daq, const fei4::CommandStream& stream) {
  // The loop variable is a copy of each payload, which gives sendCommand the writable pointer it
  // takes.
  for (fei4::CommandStream::Payload payload : stream.messages()) {
    // Both checks are needed: sendCommand returns 0 even after a short write, and only the outcome
    // shows that the write failed.
    if (daq.sendCommand(DaqControllerN::kChipCommandID, static_cast<int>(payload.size()),
                        reinterpret_cast<char*>(payload.data())) != 0 ||
        daq.lastRequest().outcome != RequestOutcome::kDone)
      return -1;
  }
  return 0;
}

fei4::RegisterImage registersOf(const FEI4B& chip) {
  // The sequence gets its own copy of the registers, so the const chip is never touched.
  fei4::RegisterImage image{};
  for (int reg = 0; reg < fei4::kRegisterCount; ++reg) image[static_cast<std::size_t>(reg)] = chip.mRegisters[reg];
  return image;
}

// One record of the command link: a message's three header bytes.
bool readRecord(CommunicationMgr& link, std::uint32_t& record) {
  A6Message message;
  if (link.read(message) != 0) return false;
  const unsigned char* header = message.data();
  // The bytes are read most significant first: for example, 0xEA, 0x00, 0x05 become 0xEA0005.
  record = static_cast<std::uint32_t>(header[0]) << 16 | static_cast<std::uint32_t>(header[1]) << 8 | header[2];
  return true;
}

// The records one double column's shift-out sends: an address record when
// the chip sends one, then the value records.
bool readShiftOut(CommunicationMgr& link, std::vector<std::uint32_t>& records) {
  records.clear();
  std::uint32_t record = 0;
  if (!readRecord(link, record)) return false;
  records.push_back(record);
  // A top byte of 0xEA is header 29 (11101) followed by type 2 (010), which is the address record.
  const bool addressFirst = (record >> 16) == 0xEA;
  const std::size_t wanted = fei4::kReadbackValueRecords + (addressFirst ? 1u : 0u);
  while (records.size() < wanted) {
    if (!readRecord(link, record)) return false;
    records.push_back(record);
  }
  return true;
}

}  // namespace

int DaqControllerN::sendCommandBits(const std::vector<unsigned char>& bits) {
  // Empty input and anything over kMaxPayloadSize are refused before any copy is made.
  if (bits.empty() || bits.size() > static_cast<std::size_t>(A6Message::kMaxPayloadSize))
    return refuse("sendCommandBits", std::to_string(bits.size()) + " bytes: a message carries 1 to 255");
  // The input is copied because sendCommand takes a non-const char pointer.
  std::vector<unsigned char> payload = bits;
  return sendCommand(kChipCommandID, static_cast<int>(payload.size()), reinterpret_cast<char*>(payload.data()));
}

int DaqControllerN::trigger(int count) {
  sayAt(VerbosityLevel::kOperations, "--CMD >> Trigger");
  if (count < 0) return refuse("trigger", "the count should not be negative.");
  fei4::CommandStream stream;
  // Each trigger together with its idle bits takes kTriggerSpacingBits, so three triggers take 48
  // bits.
  for (int i = 0; i < count; ++i) stream.trigger().idle(kTriggerSpacingBits - fei4::kTriggerBits);
  return sendStream(*this, stream);
}

int DaqControllerN::writeFrontEnd(int chip, const std::vector<unsigned char>& shiftRegisterBits) {
  sayAt(VerbosityLevel::kOperations, "--CMD >> Write Front End");
  if (!isChipID(chip)) return refuseChipID("writeFrontEnd");
  fei4::CommandStream::Plane plane{};
  if (shiftRegisterBits.size() != plane.size())
    return refuse("writeFrontEnd", std::to_string(shiftRegisterBits.size()) + " bytes: the shift register takes " +
                                       std::to_string(plane.size()));
  std::copy(shiftRegisterBits.begin(), shiftRegisterBits.end(), plane.begin());
  return sendStream(*this, fei4::CommandStream().writeFrontEnd(chip, plane));
}

int DaqControllerN::writePixelConfig(int chipID, const FEI4B& chip) {
  sayAt(VerbosityLevel::kOperations, "--CMD >> Write Pixel Configuration");
  if (!isChipID(chipID)) return refuseChipID("writePixelConfig");
  // Checked before the sequence is built, so nothing is built or sent when the controller is not
  // ready.
  if (!ready()) return refuse("writePixelConfig", "Status error");
  fei4::PixelSequence sequence(chipID, registersOf(chip));
  return sendStream(*this, sequence.writeConfig(fei4::PixelConfig(chip.mPixelLatches)));
}

int DaqControllerN::readPixelConfig(int chipID, FEI4B& chip) {
  sayAt(VerbosityLevel::kOperations, "--CMD >> Read Pixel Configuration");
  if (!isChipID(chipID)) return refuseChipID("readPixelConfig");
  if (!ready()) return refuse("readPixelConfig", "Status error");
  fei4::PixelSequence sequence(chipID, registersOf(chip));
  fei4::PixelConfig config;
  std::vector<std::uint32_t> records;
  for (int latch = 0; latch < fei4::kLatchCount; ++latch) {
    // Each latch is loaded for reading once, then shifted out one double column at a time, and
    // every shift-out is read before the next one is sent.
    if (sendStream(*this, sequence.loadForRead(latch)) != 0) return -1;
    for (int dc = 0; dc < fei4::kDoubleColumns; ++dc) {
      std::optional<fei4::PixelConfig::Plane> plane;
      // The shift-out is read only if it was sent whole. planeFromReadback can still give no plane
      // when the records do not belong to double column dc.
      if (sendStream(*this, sequence.shiftOut(dc)) == 0 && readShiftOut(mTcpComm, records))
        plane = fei4::planeFromReadback(records.data(), records.size(), dc);
      if (!plane) {
        // The restore is attempted before refusing, and its own result is ignored. The chip stays
        // unchanged, because config is copied into it only at the end.
        sendStream(*this, sequence.restore());
        return refuse("readPixelConfig", "no read-back of latch " + std::to_string(latch) + " of double column " +
                                             std::to_string(dc));
      }
      config.setWirePlane(latch, dc, *plane);
    }
  }
  // The latches are written into the chip only after the restore went out, so any -1 leaves the
  // chip as it was.
  if (sendStream(*this, sequence.restore()) != 0) return -1;
  config.copyTo(chip.mPixelLatches);
  return 0;
}
