#include "chip/CommandStream.h"

#include "chip/CommandEncoding.h"

namespace fei4 {

namespace {

constexpr int kChipIdMask = 0xF;
constexpr int kFieldMask = 0x3F;

CommandStream::Payload packBits(const std::vector<std::uint8_t>& bits, std::size_t begin, std::size_t end) {
  CommandStream::Payload bytes((end - begin + 7) / 8, 0);
  const std::uint8_t* bit = bits.data() + begin;
  const std::size_t count = end - begin;
  for (std::size_t i = 0; i < count; ++i) bytes[i / 8] = static_cast<std::uint8_t>(bytes[i / 8] | bit[i] << (7 - i % 8));
  return bytes;
}

}  // namespace

void CommandStream::put(std::uint64_t value, int width) {
  for (int bit = width - 1; bit >= 0; --bit) mBits.push_back(static_cast<std::uint8_t>((value >> bit) & 1u));
}

CommandStream& CommandStream::endCommand() {
  mCommandEnds.push_back(mBits.size());
  return *this;
}

// The first 23 bits of the 39-bit slow word: header, code, chip ID, field.
void CommandStream::putSlowHeader(int code, int chip, int field) {
  const SlowCommandWord word = encodeSlowCommand(code, chip & kChipIdMask, field & kFieldMask, 0);
  put(word.to_ullong() >> (kSlowCommandBits - kShortSlowCommandBits), kShortSlowCommandBits);
}

CommandStream& CommandStream::trigger() {
  put(kTriggerPattern, kTriggerBits);
  return endCommand();
}

CommandStream& CommandStream::fastCommand(int code) {
  put(encodeFastCommand(code).to_ulong(), kFastCommandBits);
  return endCommand();
}

CommandStream& CommandStream::writeRegister(int chip, int address, unsigned short value) {
  putSlowHeader(2, chip, address);
  put(value, 16);
  return endCommand();
}

CommandStream& CommandStream::globalPulse(int chip, int width) {
  putSlowHeader(9, chip, width);
  return endCommand();
}

CommandStream& CommandStream::writeFrontEnd(int chip, const Plane& bits) {
  putSlowHeader(kWriteFrontEndCode, chip, 0);
  for (std::uint8_t byte : bits) put(byte, 8);
  return endCommand();
}

CommandStream& CommandStream::idle(int bits) {
  if (bits <= 0) return *this;
  // Zero bits straight in: put() shifts a 64-bit word, and a spacing may be longer.
  mBits.insert(mBits.end(), static_cast<std::size_t>(bits), std::uint8_t{0});
  // The idle bits join the last command, or stand as a command of their
  // own at the start of a stream.
  if (mCommandEnds.empty()) return endCommand();
  mCommandEnds.back() = mBits.size();
  return *this;
}

CommandStream& CommandStream::append(const CommandStream& other) {
  const std::size_t offset = mBits.size();
  mBits.insert(mBits.end(), other.mBits.begin(), other.mBits.end());
  for (std::size_t end : other.mCommandEnds) mCommandEnds.push_back(offset + end);
  return *this;
}

CommandStream::Payload CommandStream::bytes() const { return packBits(mBits, 0, mBits.size()); }

std::vector<CommandStream::Payload> CommandStream::messages() const {
  constexpr std::size_t kMaxBits = 8 * kMaxMessagePayload;
  std::vector<Payload> payloads;
  std::size_t begin = 0;
  std::size_t end = 0;  // end of the last command that fits the current message
  for (std::size_t commandEnd : mCommandEnds) {
    if (commandEnd - begin > kMaxBits && end > begin) {
      payloads.push_back(packBits(mBits, begin, end));
      begin = end;
    }
    end = commandEnd;
  }
  if (end > begin) payloads.push_back(packBits(mBits, begin, end));
  return payloads;
}

}  // namespace fei4
