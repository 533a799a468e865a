/*
 * Builds FE-I4B command bit strings and packs them. bits appends each field most significant bit
 * first, bytes packs the bits eight to a byte starting from the top bit, and message puts a
 * three-byte link header in front.
 */
#include "tests/support/ChipCommandBits.h"

namespace testsupport {

ChipCommandBits& ChipCommandBits::bits(std::uint64_t value, int width) {
  // Bits above the value's 64 are zeros (a shift by 64 or more is undefined).
  for (int bit = width - 1; bit >= 0; --bit) mBits.push_back(bit < 64 && ((value >> bit) & 1u));
  return *this;
}

// WrFrontEnd is slow command code 4 with field 0, followed by each wire bit in turn.
ChipCommandBits& ChipCommandBits::writeFrontEnd(const std::vector<bool>& wireBits) {
  slow(4, 0);
  for (bool b : wireBits) bits(b, 1);
  return *this;
}

std::vector<unsigned char> ChipCommandBits::bytes() const {
  // For example, 9 bits give 2 bytes, and bit 8 sets 0x80 of the second byte.
  std::vector<unsigned char> out((mBits.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < mBits.size(); ++i)
    if (mBits[i]) out[i / 8] |= static_cast<unsigned char>(0x80u >> (i % 8));
  return out;
}

std::vector<unsigned char> ChipCommandBits::message() const {
  std::vector<unsigned char> out = bytes();
  // The size byte keeps the byte count modulo 256.
  const auto size = static_cast<unsigned char>(out.size());
  const unsigned char header[3] = {0xA6, 0x01, size};
  out.insert(out.begin(), header, header + 3);
  return out;
}

}  // namespace testsupport
