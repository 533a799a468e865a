// The chip layer's command streams: the LV1, WrFrontEnd and register
// commands as bits, their cutting into messages, the pixel-latch write and
// read-back sequences and the parsing of a read-back. Expected streams are
// built with the tests' own command encoder (tests/support/ChipCommandBits).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "chip/CommandStream.h"
#include "chip/PixelSequence.h"
#include "chip/RegisterMap.h"
#include "tests/support/ChipCommandBits.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using fei4::CommandStream;
using fei4::PixelConfig;
using fei4::PixelQuantity;
using Expected = testsupport::ChipCommandBits;

Bytes expectedBytes(const Expected& bits) {
  const std::vector<unsigned char> b = bits.bytes();
  return Bytes(b.begin(), b.end());
}

std::vector<bool> wireBits(const PixelConfig::Plane& plane) {
  std::vector<bool> bits;
  for (std::uint8_t byte : plane)
    for (int i = 7; i >= 0; --i) bits.push_back((byte >> i) & 1u);
  return bits;
}

PixelConfig::Plane uniformPlane(bool value) {
  PixelConfig::Plane plane;
  plane.fill(value ? 0xFF : 0x00);
  return plane;
}

unsigned reversed(unsigned value, int width) {
  unsigned out = 0;
  for (int bit = 0; bit < width; ++bit) out |= ((value >> bit) & 1u) << (width - 1 - bit);
  return out;
}

unsigned columnPair(unsigned mode, unsigned address) { return reversed(mode, 2) << 8 | reversed(address, 6) << 2; }
unsigned strobe(int latch) { return 1u << (13 - latch); }

// ---- single commands ------------------------------------------------------

TEST(CommandStream, EachCommandsBitsAgainstWorkedValues) {
  struct Case {
    const char* what;
    CommandStream stream;
    Bytes bytes;
  };
  PixelConfig::Plane firstByteOnes{};
  firstByteOnes[0] = 0xFF;
  const Case cases[] = {
      {"LV1 11101", CommandStream().trigger(), {0xE8}},
      {"two LV1 back to back", CommandStream().trigger().trigger(), {0xEF, 0x40}},
      {"LV1 every 16 bits", CommandStream().trigger().idle(11).trigger().idle(11), {0xE8, 0x00, 0xE8, 0x00}},
      {"BCR", CommandStream().fastCommand(1), {0xB0, 0x80}},
      {"write register 29 = 7, chip 0", CommandStream().writeRegister(0, 29, 7), {0xB4, 0x10, 0x3A, 0x00, 0x0E}},
      // 0x5A2400 + width as 23 bits, then a padding bit.
      {"global pulse width 0", CommandStream().globalPulse(0, 0), {0xB4, 0x48, 0x00}},
      {"global pulse width 10, chip 3", CommandStream().globalPulse(3, 10), {0xB4, 0x49, 0x94}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.stream.bytes(), c.bytes) << c.what;

  // WrFrontEnd: 0x5A1000 + chip << 6 as 23 bits, then 672 data bits.
  const Bytes wfe = CommandStream().writeFrontEnd(5, firstByteOnes).bytes();
  ASSERT_EQ(wfe.size(), 87u);
  EXPECT_EQ(CommandStream().writeFrontEnd(5, firstByteOnes).bitCount(), 695u);
  EXPECT_EQ((Bytes{wfe[0], wfe[1], wfe[2], wfe[3], wfe[4]}), (Bytes{0xB4, 0x22, 0x81, 0xFE, 0x00}));
  for (std::size_t i = 4; i < wfe.size(); ++i) EXPECT_EQ(wfe[i], 0u) << i;
}

TEST(CommandStream, OversizedChipIdAndFieldStayInTheirBits) {
  EXPECT_EQ(CommandStream().writeRegister(16 + 3, 64 + 29, 7).bytes(), CommandStream().writeRegister(3, 29, 7).bytes());
  EXPECT_EQ(CommandStream().globalPulse(0, 64).bitCount(), 23u);
}

TEST(CommandStream, MessagesHoldWholeCommandsAndAtMost255Bytes) {
  CommandStream frontEnds;
  for (int i = 0; i < 5; ++i) frontEnds.writeFrontEnd(0, uniformPlane(i % 2));
  // 695 bits each: two make 174 bytes, three would make 261.
  const std::vector<CommandStream::Payload> messages = frontEnds.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].size(), 174u);
  EXPECT_EQ(messages[1].size(), 174u);
  EXPECT_EQ(messages[2].size(), 87u);
  EXPECT_EQ(messages[2], CommandStream().writeFrontEnd(0, uniformPlane(false)).bytes());
  Expected firstTwo;
  firstTwo.writeFrontEnd(wireBits(uniformPlane(false))).writeFrontEnd(wireBits(uniformPlane(true)));
  EXPECT_EQ(messages[0], expectedBytes(firstTwo));

  CommandStream triggers;
  for (int i = 0; i < 127; ++i) triggers.trigger().idle(11);
  EXPECT_EQ(triggers.messages().size(), 1u);
  EXPECT_EQ(triggers.messages()[0].size(), 254u);
  triggers.trigger().idle(11);
  ASSERT_EQ(triggers.messages().size(), 2u);
  EXPECT_EQ(triggers.messages()[1], (Bytes{0xE8, 0x00}));
  EXPECT_TRUE(CommandStream().messages().empty());
}

TEST(CommandStream, IdleBitsStayWithTheirCommand) {
  // 2028 bits of commands, then a CAL with 40 idle bits and an LV1: the CAL
  // alone would fit the first message, with its idle bits it does not, and
  // the spacing must not be cut by a message end.
  CommandStream stream;
  for (int i = 0; i < 52; ++i) stream.writeRegister(0, 1, 0);
  stream.fastCommand(4).idle(40).trigger();
  const std::vector<CommandStream::Payload> messages = stream.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].size(), 254u);
  Expected tail;
  tail.cal().idle(40).lv1();
  EXPECT_EQ(messages[1], expectedBytes(tail));
}

// ---- the pixel-latch write sequence ---------------------------------------

// A chip at its start-up image: registers 13, 21 and 22 are 0, 27 is 0x8000.
fei4::RegisterImage startupImage() { return fei4::startupRegisters(); }

// A CAL-to-LV1 spacing longer than a machine word (a small Trig_Lat) is
// still all zero bits, and the LV1 lands right after it.
TEST(CommandStream, SpacingLongerThanAWordIsAllIdleBits) {
  const Bytes bytes = CommandStream().fastCommand(4).idle(200).trigger().bytes();
  ASSERT_EQ(bytes.size(), 27u);  // 9 + 200 + 5 bits
  EXPECT_EQ(bytes.front(), 0xB2);
  for (std::size_t i = 1; i + 1 < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes.back(), 0x74);  // bit 208 idle, 209-213 the LV1, then padding
}

TEST(PixelSequence, UniformLatchesGoToAllDoubleColumnsAtOnce) {
  const PixelConfig config;  // the customary defaults in every pixel
  const CommandStream stream = fei4::PixelSequence(0, startupImage()).writeConfig(config);
  ASSERT_EQ(startupImage()[27], 0x8000u);

  Expected expected;
  expected.writeRegister(21, 0).writeRegister(13, 0).writeRegister(27, 0x8004);  // Latch_En
  // Enable 1, TDAC 16 (latch 1 only), capacitors 1, HitBus 1, FDAC 8 (latch 12 only).
  const bool latchValues[13] = {1, 1, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1};
  for (int latch = 0; latch < 13; ++latch) {
    expected.writeRegister(13, strobe(latch));
    if (latch == 0) expected.writeRegister(22, 0x0300);  // Colpr_Mode 3
    expected.writeFrontEnd(wireBits(uniformPlane(latchValues[latch]))).globalPulse();
  }
  expected.writeRegister(13, 0).writeRegister(21, 0).writeRegister(22, 0).writeRegister(27, 0x8000);
  EXPECT_EQ(stream.bytes(), expectedBytes(expected));
  EXPECT_EQ(strobe(0), 0x2000u);
  EXPECT_EQ(strobe(12), 0x0002u);
}

TEST(PixelSequence, ALatchThatDiffersBetweenDoubleColumnsGoesOneByOne) {
  PixelConfig config;
  config.setValue(PixelQuantity::kTdac, 5, 100, 16 + 4);  // TDAC bit 2: latch 3, in DC 2
  fei4::RegisterImage image = startupImage();
  image[13] = 0x0001;                   // a spare bit that must stay
  image[21] = 0x0400 | 0x1000 | 0x00FF;  // DIGHITIN_SEL, HITLD_IN, a PlsrDAC
  image[27] = 0x8000 | 0x0200 | 0x0008;  // SR_Read and SR_Clr set
  const CommandStream stream = fei4::PixelSequence(7, image).writeConfig(config);

  Expected expected(7);
  expected.writeRegister(21, 0x00FF).writeRegister(13, 0x0001).writeRegister(27, 0x8004);
  const bool latchValues[13] = {1, 1, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1};
  for (int latch = 0; latch < 13; ++latch) {
    expected.writeRegister(13, strobe(latch) | 0x0001);
    if (latch != 3) {
      if (latch == 0 || latch == 4) expected.writeRegister(22, 0x0300);
      expected.writeFrontEnd(wireBits(uniformPlane(latchValues[latch]))).globalPulse();
      continue;
    }
    for (int dc = 0; dc < 40; ++dc) {
      std::vector<bool> bits(672, false);
      // Column 5 is the left column of DC 2; its row r is sent as bit 336 + r - 1.
      if (dc == 2) bits[336 + 100 - 1] = true;
      expected.writeRegister(22, columnPair(0, static_cast<unsigned>(dc))).writeFrontEnd(bits).globalPulse();
    }
  }
  expected.writeRegister(13, image[13]).writeRegister(21, image[21]).writeRegister(22, 0).writeRegister(27, image[27]);
  EXPECT_EQ(stream.bytes(), expectedBytes(expected));
  EXPECT_EQ(columnPair(0, 1), 0x0080u);
}

TEST(PixelSequence, ReadBackLoadsTheLatchThenShiftsEachDoubleColumnOut) {
  fei4::RegisterImage image = startupImage();
  image[2] = 0x1000;  // Trig_Count 1, Conf_AddrEnable off
  fei4::PixelSequence sequence(0, image);
  CommandStream stream = sequence.loadForRead(6);
  stream.append(sequence.shiftOut(0)).append(sequence.shiftOut(1)).append(sequence.restore());

  Expected expected;
  expected.writeRegister(2, 0x1800).writeRegister(21, 0).writeRegister(22, 0x0300);
  expected.writeRegister(13, 0xC000 | strobe(6)).writeRegister(27, 0x8002).globalPulse();  // S0 S1, SR_Clock
  expected.writeRegister(13, 0).writeRegister(27, 0x8200);                                  // SR_Read
  const std::vector<bool> zeros(672, false);
  expected.writeRegister(22, 0x0000).writeFrontEnd(zeros);
  expected.writeRegister(22, 0x0080).writeFrontEnd(zeros);
  expected.writeRegister(2, 0x1000).writeRegister(13, 0).writeRegister(21, 0).writeRegister(22, 0).writeRegister(
      27, 0x8000);
  EXPECT_EQ(stream.bytes(), expectedBytes(expected));
}

TEST(PixelSequence, ReadBackRecordsGiveTheInvertedPlane) {
  std::mt19937 rng(3);
  PixelConfig::Plane plane;
  for (std::uint8_t& byte : plane) byte = static_cast<std::uint8_t>(rng());
  std::vector<std::uint32_t> records{0xEA8000u | 17};
  for (int i = 0; i < 42; ++i) {
    const unsigned value = static_cast<unsigned>(plane[2 * i] << 8 | plane[2 * i + 1]);
    records.push_back(0xEC0000u | (~value & 0xFFFFu));
  }
  const auto read = fei4::planeFromReadback(records.data(), records.size(), 17);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, plane);
  // Without the address record the values alone do.
  EXPECT_TRUE(fei4::planeFromReadback(records.data() + 1, 42, 17).has_value());

  struct Broken {
    const char* what;
    std::vector<std::uint32_t> records;
    int doubleColumn;
  };
  std::vector<std::uint32_t> wrongType = records;
  wrongType[5] = 0xE90000u;
  const Broken broken[] = {
      {"another double column", records, 16},
      {"one value record short", std::vector<std::uint32_t>(records.begin(), records.end() - 1), 17},
      {"a record too many", [&] { auto r = records; r.push_back(0xEC0000u); return r; }(), 17},
      {"a data header among the values", wrongType, 17},
      {"nothing", {}, 17},
  };
  for (const Broken& b : broken)
    EXPECT_FALSE(fei4::planeFromReadback(b.records.data(), b.records.size(), b.doubleColumn)) << b.what;
}

}  // namespace
