/*
 * Splits a chip's serial command stream into FE-I4B commands. parseFrontEndStream walks a
 * BitReader over the bytes and skips 0 bits as idle. At each 1 bit it hands the shared reader to a
 * CommandReader, which either consumes exactly one command and appends it to the FrontEndStream,
 * or records the problem and its first bit. Both classes move the same reader position, so after a
 * command the loop resumes at the bit that follows it; the first failure ends the parse.
 */
#include "emulator/FrontEndStream.h"

#include <cstdint>

namespace {

constexpr unsigned int kTrigger = 0x1D;  // 11101
constexpr unsigned int kPrefix = 0x16;   // 10110
constexpr unsigned int kSlowMarker = 0x8;
// These are the patterns in the 6-bit field of a mode command (code 10): 000111 selects conf mode
// and 111000 selects run mode.
constexpr int kConfModePattern = 7;
constexpr int kRunModePattern = 56;
constexpr int kCodeBits = 4;
constexpr int kChipIdBits = 4;
constexpr int kFieldBits = 6;
constexpr int kRegisterDataBits = 16;

// Run mode and conf mode share code 10 and differ only in the 6-bit field that follows.
enum SlowCode : unsigned int {
  kReadRegisterCode = 1,
  kWriteRegisterCode = 2,
  kWriteFrontEndCode = 4,
  kGlobalResetCode = 8,
  kGlobalPulseCode = 9,
  kRunModeCode = 10,
};

// Renders the low `width` bits, most significant first, for error text; for example, bitText(5, 4)
// is "0101".
std::string bitText(std::uint64_t value, int width) {
  std::string text;
  for (int bit = width - 1; bit >= 0; --bit) text += ((value >> bit) & 1u) ? '1' : '0';
  return text;
}

class BitReader {
 public:
  BitReader(const unsigned char* bytes, std::size_t size)
      : mBytes(bytes), mCount(static_cast<long>(size) * 8) {}

  long position() const { return mAt; }
  long count() const { return mCount; }
  bool has(long bits) const { return mCount - mAt >= bits; }
  // Bit `at` is bit 7 - at % 8 of byte at / 8, so at 10 reads bit 5 of the second byte.
  bool bitAt(long at) const { return (mBytes[at / 8] >> (7 - at % 8)) & 1u; }
  // The next `width` bits (at most 32) as a number, first bit most significant.
  unsigned int take(int width) {
    unsigned int value = 0;
    for (int i = 0; i < width; ++i) value = (value << 1) | (bitAt(mAt++) ? 1u : 0u);
    return value;
  }
  void skip(long bits) { mAt += bits; }

 private:
  const unsigned char* mBytes;
  long mCount;
  long mAt = 0;
};

// Reads one command whose first bit (a 1) is at the reader's position.
// Returns false with `problem` set when the bits are no command.
class CommandReader {
 public:
  CommandReader(BitReader& bits, FrontEndStream& out) : mBits(bits), mOut(out) {}

  // mFirst marks the command's first bit, which becomes firstBit on success and problemBit on
  // failure.
  bool readOne() {
    mFirst = mBits.position();
    if (!need(5, "a command")) return false;
    const unsigned int head = mBits.take(5);
    if (head == kTrigger) return emitFast(FeCommand::Kind::kTrigger);
    if (head != kPrefix)
      return fail("command prefix " + bitText(head, 5) + " is neither 11101 (LV1) nor 10110");
    if (!need(4, "a fast command")) return false;
    const unsigned int field = mBits.take(4);
    switch (field) {
      case 1:
        return emitFast(FeCommand::Kind::kBunchCounterReset);
      case 2:
        return emitFast(FeCommand::Kind::kEventCounterReset);
      case 4:
        return emitFast(FeCommand::Kind::kCalibrationPulse);
      case kSlowMarker:
        return readSlow();
      default:
        // A field with its first bit set looks like a damaged slow marker.
        if (field & 8u) return fail("slow command marker " + bitText(field, 4) + " instead of 1000");
        return fail("unknown fast command field " + bitText(field, 4));
    }
  }

 private:
  // This is reached after 10110 1000. The code and chip ID are read first so that GlobalReset,
  // which has no field, ends right after them and does not swallow the next command's bits.
  bool readSlow() {
    if (!need(kCodeBits + kChipIdBits, "a slow command")) return false;
    FeCommand command;
    command.fast = false;
    const unsigned int code = mBits.take(kCodeBits);
    command.chipId = static_cast<int>(mBits.take(kChipIdBits));
    if (code == kGlobalResetCode) {
      command.kind = FeCommand::Kind::kGlobalReset;
      return emit(command);
    }
    if (code != kReadRegisterCode && code != kWriteRegisterCode && code != kWriteFrontEndCode &&
        code != kGlobalPulseCode && code != kRunModeCode)
      return fail("unknown slow command code " + bitText(code, 4));
    if (!need(kFieldBits, "a slow command")) return false;
    command.field = static_cast<int>(mBits.take(kFieldBits));
    switch (code) {
      case kReadRegisterCode:
        command.kind = FeCommand::Kind::kReadRegister;
        return emit(command);
      case kWriteRegisterCode:
        if (!need(kRegisterDataBits, "a register write")) return false;
        command.kind = FeCommand::Kind::kWriteRegister;
        command.data = mBits.take(kRegisterDataBits);
        return emit(command);
      case kWriteFrontEndCode:
        if (!need(DoubleColumnBits::kBits, "a front-end write")) return false;
        command.kind = FeCommand::Kind::kWriteFrontEnd;
        for (int position = DoubleColumnBits::kBits - 1; position >= 0; --position)
          command.frontEnd.set(position, mBits.take(1) != 0);
        return emit(command);
      case kGlobalPulseCode:
        command.kind = FeCommand::Kind::kGlobalPulse;
        return emit(command);
      // Only the mode code reaches this branch. 111000 means run mode, and every other pattern is
      // treated as conf mode.
      default:
        if (command.field == kRunModePattern) {
          command.kind = FeCommand::Kind::kRunMode;
          return emit(command);
        }
        command.kind = FeCommand::Kind::kConfMode;
        if (command.field == kConfModePattern) return emit(command);
        // Any pattern other than 000111 still yields a framed conf-mode command, marked invalid,
        // and parsing continues after it.
        return emit(command,
                    "mode command with pattern " + bitText(static_cast<unsigned int>(command.field), 6));
    }
  }

  // Fails without reading when fewer than `bits` bits remain, so take() never reads past the end
  // of the buffer.
  bool need(long bits, const char* what) {
    if (mBits.has(bits)) return true;
    return fail(std::string("truncated command: the bits end inside ") + what);
  }
  bool emitFast(FeCommand::Kind kind) {
    FeCommand command;
    command.kind = kind;
    command.fast = true;
    return emit(command);
  }
  // lastBit is the position just before the reader's current one, so an LV1 that starts at bit 3
  // spans bits 3 to 7.
  bool emit(const FeCommand& command, std::string invalid = {}) {
    StreamCommand found;
    found.command = command;
    found.firstBit = mFirst;
    found.lastBit = mBits.position() - 1;
    found.invalid = std::move(invalid);
    mOut.commands.push_back(std::move(found));
    return true;
  }
  // The problem is placed at the command's first bit rather than where the bad bits were found,
  // and returning false ends the parse.
  bool fail(std::string why) {
    mOut.problem = std::move(why);
    mOut.problemBit = mFirst;
    return false;
  }

  BitReader& mBits;
  FrontEndStream& mOut;
  long mFirst = 0;
};

}  // namespace

FrontEndStream parseFrontEndStream(const unsigned char* bytes, std::size_t size) {
  FrontEndStream out;
  BitReader bits(bytes, size);
  out.bitCount = bits.count();
  CommandReader reader(bits, out);
  // Each pass either skips one idle 0 or consumes a whole command, so the loop always advances.
  // After a failed command, every remaining bit is dropped.
  while (bits.has(1)) {
    if (!bits.bitAt(bits.position())) {
      bits.skip(1);
      continue;
    }
    if (!reader.readOne()) break;
  }
  return out;
}
