/*
 * Builds the CommandStreams of the pixel-latch write and read-back for one chip from three copies
 * of its global registers: the starting image, the working words that set() edits, and the words
 * last sent. write() skips a WrRegister the chip already holds, so consecutive latches resend only
 * what changed. restore() returns every touched register to its image and resets that bookkeeping
 * for the next sequence.
 */
#include "chip/PixelSequence.h"

namespace fei4 {

namespace {

constexpr int kAllDoubleColumns = 3;
constexpr int kOneDoubleColumn = 0;

// Cleared before any GlobalPulse. The list also holds Latch_En, which writeConfig sets again after
// clearing.
constexpr const char* kPulseBits[] = {"SR_Clr",     "CalEn",   "ReadErrorReq", "StopClkPulse",
                                      "SR_Clock",   "Efuse_Sense", "SR_Read", "GateHitOr",
                                      "GADCStart",  "DIGHITIN_SEL", "HITLD_IN", "S0", "S1", "Latch_En"};

constexpr std::uint32_t kAddressRecord = 0xEA;
constexpr std::uint32_t kValueRecord = 0xEC;

const RegisterField& fieldNamed(const char* name) { return *findRegisterField(name); }

}  // namespace

// mWritten starts all false, so the first write() of each register always sends it, whatever mSent
// holds.
PixelSequence::PixelSequence(int chipId, const RegisterImage& registers)
    : mChip(chipId), mImage(registers), mWorking(registers), mSent(registers) {}

void PixelSequence::set(const char* field, unsigned value) { setFieldValue(fieldNamed(field), mWorking.data(), value); }

// Only the low 16 bits are compared. Example: setting Colpr_Addr to the value it already holds
// makes write(stream, 22) send nothing.
void PixelSequence::write(CommandStream& stream, int address) {
  const unsigned word = mWorking[address] & 0xFFFFu;
  if (mWritten[address] && (mSent[address] & 0xFFFFu) == word) return;
  stream.writeRegister(mChip, address, static_cast<unsigned short>(word));
  mSent[address] = mWorking[address];
  mWritten[address] = true;
}

void PixelSequence::clearPulseBits() {
  for (const char* bit : kPulseBits) set(bit, 0);
}

// With all 40 planes equal, one pass with Colpr_Mode 3 and Colpr_Addr 0 loads planes[0] into every
// DC; otherwise 40 passes each address one DC and load its own plane. The strobe (1u << latch, so
// latch 0..12) is written before any GlobalPulse copies a shift register.
void PixelSequence::writeLatch(CommandStream& stream, const PixelConfig& config, int latch) {
  PixelConfig::Plane planes[kDoubleColumns];
  bool same = true;
  for (int dc = 0; dc < kDoubleColumns; ++dc) {
    planes[dc] = config.wirePlane(latch, dc);
    same = same && planes[dc] == planes[0];
  }
  set("Pixel_Strobes", 1u << latch);
  write(stream, 13);
  const int passes = same ? 1 : kDoubleColumns;
  for (int dc = 0; dc < passes; ++dc) {
    set("Colpr_Mode", same ? kAllDoubleColumns : kOneDoubleColumn);
    set("Colpr_Addr", static_cast<unsigned>(dc));
    write(stream, 22);
    stream.writeFrontEnd(mChip, planes[dc]);
    stream.globalPulse(mChip, kLatchPulseWidth);
  }
}

// Registers 21, 13 and 27 go out with the pulse bits and strobes cleared and Latch_En set before
// the first latch, so each GlobalPulse only copies shift registers into the strobed latch.
CommandStream PixelSequence::writeConfig(const PixelConfig& config) {
  CommandStream stream;
  clearPulseBits();
  set("Pixel_Strobes", 0);
  write(stream, 21);
  write(stream, 13);
  set("Latch_En", 1);
  write(stream, 27);
  for (int latch = 0; latch < kLatchCount; ++latch) writeLatch(stream, config, latch);
  return stream.append(restore());
}

// After the loading pulse, the strobes, S0, S1 and SR_Clock are cleared and SR_Read is set, so the
// following shiftOut calls send the bits as records instead of loading again.
CommandStream PixelSequence::loadForRead(int latch) {
  CommandStream stream;
  clearPulseBits();
  set("Conf_AddrEnable", 1);
  write(stream, 2);
  write(stream, 21);
  set("Colpr_Mode", kAllDoubleColumns);
  set("Colpr_Addr", 0);
  write(stream, 22);
  set("Pixel_Strobes", 1u << latch);
  set("S0", 1);
  set("S1", 1);
  write(stream, 13);
  set("SR_Clock", 1);
  write(stream, 27);
  stream.globalPulse(mChip, kLatchPulseWidth);
  set("Pixel_Strobes", 0);
  set("S0", 0);
  set("S1", 0);
  write(stream, 13);
  set("SR_Clock", 0);
  set("SR_Read", 1);
  write(stream, 27);
  return stream;
}

CommandStream PixelSequence::shiftOut(int doubleColumn) {
  CommandStream stream;
  set("Colpr_Mode", kOneDoubleColumn);
  set("Colpr_Addr", static_cast<unsigned>(doubleColumn));
  write(stream, 22);
  return stream.writeFrontEnd(mChip, PixelConfig::Plane{});
}

// Clearing mWritten first forces each image word out even when mSent already equals it. Registers
// this sequence never wrote are skipped, since no WrRegister changed them.
CommandStream PixelSequence::restore() {
  CommandStream stream;
  mWorking = mImage;
  for (int address : kSequenceRegisters) {
    if (!mWritten[address]) continue;
    // Written whatever the chip is thought to hold: the image is what it
    // must end with.
    mWritten[address] = false;
    write(stream, address);
  }
  for (bool& written : mWritten) written = false;
  mSent = mImage;
  return stream;
}

std::optional<PixelConfig::Plane> planeFromReadback(const std::uint32_t* records, std::size_t count,
                                                    int doubleColumn) {
  std::size_t first = 0;
  if (count > 0 && (records[0] >> 16) == kAddressRecord) {
    if ((records[0] & 0x7FFFu) != static_cast<std::uint32_t>(doubleColumn)) return std::nullopt;
    first = 1;
  }
  // Exactly 42 value records (672 / 16) must remain after the optional address record. Each gives
  // two plane bytes, high byte first, 84 in all.
  if (count - first != static_cast<std::size_t>(kReadbackValueRecords)) return std::nullopt;
  PixelConfig::Plane plane{};
  for (int i = 0; i < kReadbackValueRecords; ++i) {
    const std::uint32_t record = records[first + static_cast<std::size_t>(i)];
    if ((record >> 16) != kValueRecord) return std::nullopt;
    // The latch comes back through an inverting output.
    const auto value = static_cast<std::uint16_t>(~record);
    plane[static_cast<std::size_t>(2 * i)] = static_cast<std::uint8_t>(value >> 8);
    plane[static_cast<std::size_t>(2 * i + 1)] = static_cast<std::uint8_t>(value & 0xFF);
  }
  return plane;
}

}  // namespace fei4
