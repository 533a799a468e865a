#include "chip/CommandEncoding.h"

#include <cstdint>

#include "comm/BitsetHelper.h"

namespace fei4 {

namespace {

// A 32-bit pattern moved up by shift and cut to the 39 bits of a slow word.
SlowCommandWord slowTerm(int value, unsigned int shift) {
  const std::uint64_t pattern = static_cast<std::uint32_t>(value);
  return SlowCommandWord(pattern << shift);
}

}  // namespace

FastCommandWord encodeFastCommand(int code) {
  return FastCommandWord(kFastCommandPrefix | (static_cast<unsigned int>(code) & 0x1FFu));
}

SlowCommandWord encodeSlowCommand(int code, int chip, int field, unsigned short data) {
  return SlowCommandWord(kSlowCommandPrefix) | slowTerm(code, 26) | slowTerm(chip, 22) | slowTerm(field, 16) |
         SlowCommandWord(data);
}

void packSlowCommand(char* out, const SlowCommandWord& word) {
  // Bits go out first-on-the-wire first, eight to a byte; the 40th bit is
  // padding.
  unsigned int byte = 0;
  unsigned int placed = 0;
  for (int bit = kSlowCommandBits - 1; bit >= -1; --bit) {
    byte = (byte << 1) | (bit >= 0 && word[bit] ? 1u : 0u);
    if (++placed % 8 == 0) {
      out[placed / 8 - 1] = static_cast<char>(byte);
      byte = 0;
    }
  }
}

void packFastCommand(char* out, const FastCommandWord& word) {
  out[0] = static_cast<char>(subbits(word, 8, 1).to_ulong());
  out[1] = static_cast<char>(word[0] ? 0x80 : 0x00);
}

}  // namespace fei4
