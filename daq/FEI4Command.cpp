#include "daq/FEI4Command.h"

#include <cstdint>

#include "comm/BitsetHelper.h"

namespace {

// A 32-bit pattern moved up by shift and cut to the 39 bits of a slow word.
SlowCommand slowTerm(int value, unsigned int shift) {
  const std::uint64_t pattern = static_cast<std::uint32_t>(value);
  return SlowCommand(pattern << shift);
}

}  // namespace

FastCommand fastCommandWord(int code) {
  return FastCommand(kFastCommandHeader | (static_cast<unsigned int>(code) & 0x1FFu));
}

SlowCommand slowCommandWord(int code, int chip, int field, unsigned short data) {
  return SlowCommand(kSlowCommandHeader) | slowTerm(code, 26) | slowTerm(chip, 22) | slowTerm(field, 16) |
         SlowCommand(data);
}

void bitset2chararray(char* out, const SlowCommand& command) {
  // Bits go out first-on-the-wire first, eight to a byte; the 40th bit is
  // padding.
  unsigned int byte = 0;
  unsigned int placed = 0;
  for (int bit = kSlowCommandBits - 1; bit >= -1; --bit) {
    byte = (byte << 1) | (bit >= 0 && command[bit] ? 1u : 0u);
    if (++placed % 8 == 0) {
      out[placed / 8 - 1] = static_cast<char>(byte);
      byte = 0;
    }
  }
}

void fastCommandBytes(char* out, const FastCommand& command) {
  out[0] = static_cast<char>(subbits(command, 8, 1).to_ulong());
  out[1] = static_cast<char>(command[0] ? 0x80 : 0x00);
}
