/*
 * Tests how chip commands become bit words and bytes. A fast command is a 9-bit word, prefix 0x160
 * with the code in its low bits, built by fastCommandWord and packed into two bytes by
 * fastCommandBytes. A slow command is a 39-bit word, built by slowCommandWord with data in bits
 * 0-15, field in 16-21, chip in 22-25, code in 26-29 and the prefix 0x168 in 30-38;
 * bitset2chararray packs it into five bytes. Both builders are checked for inputs that overflow
 * their fields, and both packers for touching only their own bytes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "daq/FEI4Command.h"

namespace {

// Byte images are compared as unsigned numbers so that failures print readably.
std::vector<int> asBytes(const char* raw, std::size_t count) {
  std::vector<int> bytes;
  // Each char goes through unsigned char, so a byte 0xFF is stored as 255 and not as -1.
  for (std::size_t i = 0; i < count; ++i) bytes.push_back(static_cast<unsigned char>(raw[i]));
  return bytes;
}

std::vector<int> packedSlow(const SlowCommand& command) {
  // Zero-filled, so any byte the packer leaves alone shows as 0 in the result.
  std::array<char, kSlowCommandBytes> out{};
  bitset2chararray(out.data(), command);
  return asBytes(out.data(), out.size());
}

std::vector<int> packedFast(const FastCommand& command) {
  std::array<char, kFastCommandBytes> out{};
  fastCommandBytes(out.data(), command);
  return asBytes(out.data(), out.size());
}

TEST(FEI4Command, HeadersAreThePrefixPatterns) {
  // to_string gives the most significant bit first, so the string is the prefix in wire order.
  EXPECT_EQ(FastCommand(kFastCommandHeader).to_string(), "101100000");
  EXPECT_EQ(SlowCommand(kSlowCommandHeader).to_string().substr(0, 9), "101101000");
  // Only the 9-bit prefix is set; the remaining 30 bits of the 39-bit slow word start cleared.
  EXPECT_EQ(SlowCommand(kSlowCommandHeader).to_string().substr(9), std::string(30, '0'));
}

struct FastCase {
  int code;
  unsigned int word;
  std::vector<int> bytes;
};

TEST(FEI4Command, FastCommandWordsAndBytes) {
  const std::vector<FastCase> cases = {
      {kBunchCounterReset, 0x161, {0xB0, 0x80}},
      {kEventCounterReset, 0x162, {0xB1, 0x00}},
      {kCalibrationPulse, 0x164, {0xB2, 0x00}},
      {0, 0x160, {0xB0, 0x00}},
      // Codes beyond the 4-bit field merge into the prefix instead of being refused.
      {0x1F, 0x17F, {0xBF, 0x80}},
      {0x0A0, 0x1E0, {0xF0, 0x00}},
      {0x3FF, 0x1FF, {0xFF, 0x80}},
      {-1, 0x1FF, {0xFF, 0x80}},
  };
  for (const FastCase& c : cases) {
    SCOPED_TRACE(c.code);
    const FastCommand word = fastCommandWord(c.code);
    // The word is 0x160 ORed with the code, cut to 9 bits: 0x3FF gives 0x1FF, and so does -1.
    EXPECT_EQ(word.to_ulong(), c.word);
    // Bytes are word << 7, most significant first: 0x161 << 7 = 0xB080, giving B0 80.
    EXPECT_EQ(packedFast(word), c.bytes);
  }
}

TEST(FEI4Command, EveryFastWordPacksAsNineBitsThenSevenZeros) {
  // All 512 possible 9-bit words are checked.
  for (unsigned int word = 0; word < 512; ++word) {
    SCOPED_TRACE(word);
    const std::vector<int> bytes = packedFast(FastCommand(word));
    EXPECT_TRUE(bytes[1] == 0x80 || bytes[1] == 0x00);
    // For example 0x1FF << 7 = 0xFF80: the ninth bit is the top bit of the second byte, and the 7
    // bits below it are zero.
    EXPECT_EQ(static_cast<unsigned int>(bytes[0] << 8 | bytes[1]), word << 7);
  }
}

struct SlowCase {
  const char* what;
  int code;
  int chip;
  int field;
  unsigned short data;
  std::uint64_t word;
  std::vector<int> bytes;
};

TEST(FEI4Command, SlowCommandWordsAndBytes) {
  const std::vector<SlowCase> cases = {
      {"write register 29 = 7", kWriteRegister, 0, 29, 7, 0x5A081D0007, {0xB4, 0x10, 0x3A, 0x00, 0x0E}},
      {"run mode", kSetMode, 0, kRunModeField, 0, 0x5A28380000, {0xB4, 0x50, 0x70, 0x00, 0x00}},
      {"conf mode", kSetMode, 0, kConfModeField, 0, 0x5A28070000, {0xB4, 0x50, 0x0E, 0x00, 0x00}},
      {"read register 32", kReadRegister, 0, 32, 0, 0x5A04200000, {0xB4, 0x08, 0x40, 0x00, 0x00}},
      {"global reset chip 3", kGlobalReset, 3, 0, 0, 0x5A20C00000, {0xB4, 0x41, 0x80, 0x00, 0x00}},
      {"global pulse chip 15 width 10",
       kGlobalPulse,
       15,
       10,
       0,
       0x5A27CA0000,
       {0xB4, 0x4F, 0x94, 0x00, 0x00}},
      {"write all data bits", kWriteRegister, 0, 29, 0xFFFF, 0x5A081DFFFF, {0xB4, 0x10, 0x3B, 0xFF, 0xFE}},
      {"write top data bit", kWriteRegister, 0, 0, 0x8000, 0x5A08008000, {0xB4, 0x10, 0x01, 0x00, 0x00}},
      // No field is masked to its width: bits spill into the next field up.
      {"chip 16 sets the lowest code bit",
       kWriteRegister,
       16,
       0,
       0,
       0x5A0C000000,
       {0xB4, 0x18, 0x00, 0x00, 0x00}},
      {"address 64 sets the lowest chip bit",
       kReadRegister,
       0,
       64,
       0,
       0x5A04400000,
       {0xB4, 0x08, 0x80, 0x00, 0x00}},
      {"code 16 sets the lowest header bit", 16, 0, 0, 0, 0x5A40000000, {0xB4, 0x80, 0x00, 0x00, 0x00}},
      {"negative chip fills every bit above 21", 0, -1, 0, 0, 0x7FFFC00000, {0xFF, 0xFF, 0x80, 0x00, 0x00}},
      {"negative field fills every bit above 15", 0, 0, -1, 0, 0x7FFFFF0000, {0xFF, 0xFF, 0xFE, 0x00, 0x00}},
  };
  for (const SlowCase& c : cases) {
    SCOPED_TRACE(c.what);
    const SlowCommand word = slowCommandWord(c.code, c.chip, c.field, c.data);
    // Example: code 2 << 26 | 29 << 16 | 7 = 0x081D0007, plus the prefix 0x5A00000000, gives
    // 0x5A081D0007.
    EXPECT_EQ(word.to_ullong(), c.word);
    // Five bytes are word << 1: 0x5A081D0007 << 1 = 0xB4103A000E.
    EXPECT_EQ(packedSlow(word), c.bytes);
  }
}

TEST(FEI4Command, FullDataAndOversizedChipLeaveTheirNeighboursAlone) {
  const SlowCommand full = slowCommandWord(kWriteRegister, 0, 29, 0xFFFF);
  // 0xFFFF fills exactly bits 0-15, and the field 29 above it comes through unchanged.
  for (int bit = 0; bit <= 15; ++bit) EXPECT_TRUE(full[bit]) << bit;
  EXPECT_EQ((full >> 16).to_ullong() & 0x3F, 29u);

  const SlowCommand chip16 = slowCommandWord(kWriteRegister, 16, 0, 0);
  // Chip 16 << 22 lands on bit 26, the lowest code bit, while chip bits 22-25 stay clear.
  EXPECT_TRUE(chip16[26]);
  for (int bit = 22; bit <= 25; ++bit) EXPECT_FALSE(chip16[bit]) << bit;
}

TEST(FEI4Command, SlowPackingIsTheWordShiftedLeftByOneMostSignificantFirst) {
  const std::vector<std::uint64_t> words = {
      0, 1, 0x7FFFFFFFFF, 0x4000000000, 0x5A081D0007, 0x2AAAAAAAAA, 0x5555555555, 0x0123456789};
  for (std::uint64_t word : words) {
    SCOPED_TRACE(word);
    const std::vector<int> bytes = packedSlow(SlowCommand(word));
    std::uint64_t joined = 0;
    for (int b : bytes) joined = joined << 8 | static_cast<std::uint64_t>(b);
    // A 39-bit word shifted once fills 40 bits: 0x7FFFFFFFFF becomes 0xFFFFFFFFFE.
    EXPECT_EQ(joined, word << 1);
    EXPECT_EQ(bytes[4] & 1, 0);
  }
}

TEST(FEI4Command, PackingWritesExactlyItsBytes) {
  std::array<char, 9> slow;
  // 0x5C marks bytes outside the packed range, so writing past the five or two bytes would show.
  slow.fill('\x5C');
  // Packed at offset 2: bytes 0-1 and 7-8 must keep the marker.
  bitset2chararray(slow.data() + 2, SlowCommand(0x7FFFFFFFFF));
  EXPECT_EQ(asBytes(slow.data(), slow.size()),
            (std::vector<int>{0x5C, 0x5C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x5C, 0x5C}));

  std::array<char, 6> fast;
  fast.fill('\x5C');
  fastCommandBytes(fast.data() + 2, FastCommand(0x1FF));
  EXPECT_EQ(asBytes(fast.data(), fast.size()), (std::vector<int>{0x5C, 0x5C, 0xFF, 0x80, 0x5C, 0x5C}));
}

}  // namespace
