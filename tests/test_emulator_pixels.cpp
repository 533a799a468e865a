// The emulated chip's pixel side, injection and trigger data, driven the
// way a host drives a chip: FE-I4B command bits on the command link. The
// expectations are written from the chip's documented behaviour (register
// fields, shift-register order, record layouts), not from the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "comm/A6Message.h"
#include "emulator/EmulatedBoard.h"
#include "emulator/Injection.h"
#include "tests/support/ChipCommandBits.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Records = std::vector<std::uint32_t>;

constexpr int kColumns = 80;
constexpr int kRows = 336;
constexpr int kDoubleColumns = 40;
constexpr int kChip = 0;  // the chip ID of the commands

using Stream = testsupport::ChipCommandBits;

// ---- pixels ---------------------------------------------------------------

struct Pixel {
  int column;
  int row;
  bool operator<(const Pixel& o) const { return column != o.column ? column < o.column : row < o.row; }
  bool operator==(const Pixel& o) const { return column == o.column && row == o.row; }
};

// One bit per pixel of the matrix.
class PixelMap {
 public:
  bool at(Pixel p) const { return mBits[index(p)]; }
  void set(Pixel p, bool value) { mBits[index(p)] = value; }
  static PixelMap random(std::mt19937& rng, double fraction) {
    PixelMap map;
    std::bernoulli_distribution pick(fraction);
    for (std::size_t i = 0; i < map.mBits.size(); ++i) map.mBits[i] = pick(rng);
    return map;
  }
  static PixelMap all(bool value) {
    PixelMap map;
    map.mBits.assign(map.mBits.size(), value);
    return map;
  }
  int count() const {
    int n = 0;
    for (bool b : mBits) n += b;
    return n;
  }

 private:
  static std::size_t index(Pixel p) { return static_cast<std::size_t>((p.column - 1) * kRows + (p.row - 1)); }
  std::vector<bool> mBits = std::vector<bool>(kColumns * kRows, false);
};

// The pixel that the i-th WrFrontEnd bit of a double column lands in: the
// right (even) column from row 336 down to row 1, then the left (odd)
// column from row 1 up to row 336.
Pixel wirePixel(int doubleColumn, int i) {
  if (i < kRows) return {2 * doubleColumn + 2, kRows - i};
  return {2 * doubleColumn + 1, i - kRows + 1};
}

std::vector<bool> wireBitsOf(const PixelMap& map, int doubleColumn) {
  std::vector<bool> bits(2 * kRows);
  for (int i = 0; i < 2 * kRows; ++i) bits[static_cast<std::size_t>(i)] = map.at(wirePixel(doubleColumn, i));
  return bits;
}

// ---- global register fields ----------------------------------------------

unsigned int reversed(unsigned int value, int width) {
  unsigned int out = 0;
  for (int bit = 0; bit < width; ++bit) out |= ((value >> bit) & 1u) << (width - 1 - bit);
  return out;
}

namespace reg {
constexpr int kTrigger = 2, kFeedback = 12, kStrobes = 13, kThreshold = 20, kPulser = 21, kColumnPair = 22,
              kLatency = 25, kCalPulse = 26, kControl = 27;
// Vthin_AltCoarse bits 15:8 and Vthin_AltFine 7:0, PrmpVbpf 15:8, all reversed.
unsigned int thresholdDac(int coarse, int fine) {
  return (reversed(static_cast<unsigned int>(coarse), 8) << 8) | reversed(static_cast<unsigned int>(fine), 8);
}
unsigned int feedbackDac(int prmpVbpf) { return reversed(static_cast<unsigned int>(prmpVbpf), 8) << 8; }
unsigned int triggerCount(int n, bool addressRecords = false) {
  return (static_cast<unsigned int>(n) << 12) | (addressRecords ? 0x0800u : 0u);
}
unsigned int strobe(int latch) { return 1u << (13 - latch); }
constexpr unsigned int kS0 = 0x4000, kS1 = 0x8000;
constexpr unsigned int kDigitalInjection = 0x0400;
unsigned int pulser(int dac) { return reversed(static_cast<unsigned int>(dac), 10); }
unsigned int columnPair(int mode, int address) {
  return (reversed(static_cast<unsigned int>(mode), 2) << 8) |
         (reversed(static_cast<unsigned int>(address), 6) << 2);
}
unsigned int latency(int trigLat) { return static_cast<unsigned int>(trigLat) << 8; }
unsigned int calPulse(int width, int hitDiscConfig = 0) {
  return (static_cast<unsigned int>(width) << 3) | static_cast<unsigned int>(hitDiscConfig);
}
constexpr unsigned int kShiftRegisterRead = 0x0200, kLatchEnable = 0x0004, kShiftRegisterClock = 0x0002;
}  // namespace reg

enum Latch { kEnable = 0, kTdacMsb = 1, kLargeCap = 6, kSmallCap = 7, kFdacLsb = 9 };

// ---- records --------------------------------------------------------------

struct Header {
  unsigned int lv1Id;
  unsigned int bcId;
  std::map<Pixel, int> hits;  // ToT code by pixel
};

// Splits a chip's trigger data into headers and the hits after each.
std::vector<Header> readEvents(const Records& records) {
  std::vector<Header> headers;
  for (std::uint32_t r : records) {
    const unsigned int type = r >> 16;
    if (type == 0xE9) {
      headers.push_back({(r >> 10) & 0x1F, r & 0x3FF, {}});
      continue;
    }
    EXPECT_LT(type >> 1, 81u) << "no other record in trigger data: " << std::hex << r;
    if (headers.empty()) {
      ADD_FAILURE() << "hit record before any header";
      continue;
    }
    const int column = static_cast<int>(r >> 17);
    const int row = static_cast<int>((r >> 8) & 0x1FF);
    const int first = static_cast<int>((r >> 4) & 0xF);
    const int second = static_cast<int>(r & 0xF);
    EXPECT_NE(first, 15) << "a record's first pixel has a hit";
    if (row == kRows) {
      EXPECT_EQ(second, 15) << "row 336 has no row below it";
    }
    EXPECT_TRUE(headers.back().hits.emplace(Pixel{column, row}, first).second);
    if (second != 15) {
      EXPECT_TRUE(headers.back().hits.emplace(Pixel{column, row + 1}, second).second);
    }
  }
  return headers;
}

// ---- the board ------------------------------------------------------------

// One message of chip commands to the board; its replies in order.
std::vector<BoardReply> sendTo(EmulatedBoard& board, const Stream& stream) {
  const Bytes bytes = stream.bytes();
  EXPECT_LE(bytes.size(), 255u);
  A6Message message(0xA6);
  message.mCommandID = 1;
  message.setPayload(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
  return board.answerCommandMessage(message);
}

Records recordsOf(const std::vector<BoardReply>& replies) {
  Records records;
  for (const BoardReply& reply : replies)
    records.insert(records.end(), reply.records.begin(), reply.records.end());
  return records;
}

class PixelChip : public testing::Test {
 protected:
  explicit PixelChip(AnalogSettings analog = {}) : board({{1, kChip}}, log, analog) {}

  // One message; the replies' records in order.
  Records send(const Stream& stream) {
    lastReplies = sendTo(board, stream);
    return recordsOf(lastReplies);
  }
  void write(int address, unsigned int value) { send(Stream().writeRegister(address, value)); }

  // Loads one latch of every pixel, one double column at a time.
  void loadLatch(int latch, const PixelMap& map) {
    for (int dc = 0; dc < kDoubleColumns; ++dc) {
      send(Stream()
               .writeRegister(reg::kColumnPair, reg::columnPair(0, dc))
               .writeRegister(reg::kStrobes, reg::strobe(latch))
               .writeRegister(reg::kControl, reg::kLatchEnable)
               .writeFrontEnd(wireBitsOf(map, dc))
               .globalPulse());
    }
    // Back to every DC, as the injections of these tests want.
    send(Stream()
             .writeRegister(reg::kStrobes, 0)
             .writeRegister(reg::kControl, 0)
             .writeRegister(reg::kColumnPair, reg::columnPair(3, 0)));
  }
  void loadDac(int firstLatch, int bits, bool msbFirst, int value) {
    for (int b = 0; b < bits; ++b) {
      const int bit = msbFirst ? bits - 1 - b : b;
      loadLatch(firstLatch + b, PixelMap::all((value >> bit) & 1));
    }
  }
  // Every DC's shift register, with no latch strobed.
  void fillShiftRegisters(bool value) {
    send(Stream()
             .writeRegister(reg::kControl, 0)
             .writeRegister(reg::kColumnPair, reg::columnPair(3, 0))
             .writeFrontEnd(std::vector<bool>(2 * kRows, value)));
  }

  // Triggers read out one BC, customary latency, every DC injected.
  // The global threshold and feedback DACs are those a bring-up writes
  // (Vthin_AltFine 130, PrmpVbpf 30), where the options' thresholds and
  // ToT hold.
  void prepareInjection(bool digital, int pulserDac = 0) {
    write(reg::kThreshold, reg::thresholdDac(0, 130));
    write(reg::kFeedback, reg::feedbackDac(30));
    write(reg::kTrigger, reg::triggerCount(1));
    write(reg::kLatency, reg::latency(210));
    write(reg::kCalPulse, reg::calPulse(11));
    write(reg::kPulser, (digital ? reg::kDigitalInjection : 0u) | reg::pulser(pulserDac));
    write(reg::kColumnPair, reg::columnPair(3, 0));
    send(Stream().runMode());
  }
  // CAL, 40 idle bits, LV1: with Trig_Lat 210 the hits are in the first BC;
  // an LV1 k bits earlier finds them in the k-th BC.
  std::vector<Header> inject(int earlier = 0) {
    return readEvents(send(Stream().cal().idle(40 - earlier).lv1()));
  }

  const EmulatedChip& chip() const { return board.mChips.at(0); }

  std::ostringstream out;
  std::ostringstream err;
  EmulatorLog log{out, err, EmulatorLog::kQuiet};
  EmulatedBoard board;
  std::vector<BoardReply> lastReplies;
};

// ---- latches --------------------------------------------------------------

TEST_F(PixelChip, LatchesWrittenThroughTheShiftRegisterHoldRandomConfigurations) {
  std::mt19937 rng(2024);
  std::vector<PixelMap> maps;
  for (int latch = 0; latch < 13; ++latch) {
    maps.push_back(PixelMap::random(rng, 0.5));
    loadLatch(latch, maps.back());
  }
  for (int latch = 0; latch < 13; ++latch) {
    int wrong = 0;
    for (int column = 1; column <= kColumns; ++column)
      for (int row = 1; row <= kRows; ++row)
        wrong += chip().pixels.latch(latch, {column, row}) !=
                 maps[static_cast<std::size_t>(latch)].at({column, row});
    EXPECT_EQ(wrong, 0) << "latch " << latch;
  }
  EXPECT_TRUE(err.str().empty()) << err.str();
}

// TDAC's MSB sits at strobe 1, FDAC's LSB at strobe 9.
TEST_F(PixelChip, DacLatchesComposeTheirValuesInTheDocumentedBitOrder) {
  loadDac(kTdacMsb, 5, true, 0b10110);
  loadDac(kFdacLsb, 4, false, 0b0011);
  EXPECT_EQ(chip().pixels.tdac({17, 200}), 22);
  EXPECT_EQ(chip().pixels.fdac({80, 1}), 3);
}

// The first bit sent is row 336 of the right column, the last row 336 of
// the left one.
TEST_F(PixelChip, FrontEndPayloadOrderPlacesTheFirstAndLastBits) {
  std::vector<bool> bits(2 * kRows, false);
  bits.front() = true;
  bits.back() = true;
  bits[335] = true;  // right column, row 1
  write(reg::kColumnPair, reg::columnPair(0, 3));
  send(Stream().writeFrontEnd(bits));
  for (const Pixel& p : {Pixel{8, 336}, Pixel{7, 336}, Pixel{8, 1}})
    EXPECT_TRUE(chip().pixels.shiftRegister({p.column, p.row})) << p.column << "/" << p.row;
  EXPECT_FALSE(chip().pixels.shiftRegister({7, 1}));
  EXPECT_FALSE(chip().pixels.shiftRegister({6, 336})) << "only the addressed DC";
}

// Colpr_Mode 1 and 2 step through the DCs by 4 and 8; 3 takes all.
TEST_F(PixelChip, ColumnPairModeSelectsTheDoubleColumnsLoaded) {
  struct Case {
    int mode, address;
    std::vector<int> loaded;
  };
  for (const Case& c : {Case{0, 39, {39}}, Case{1, 2, {2, 6, 10, 14, 18, 22, 26, 30, 34, 38}},
                        Case{2, 5, {5, 13, 21, 29, 37}}, Case{3, 17, {}}}) {
    fillShiftRegisters(false);
    write(reg::kColumnPair, reg::columnPair(c.mode, c.address));
    send(Stream().writeFrontEnd(std::vector<bool>(2 * kRows, true)));
    for (int dc = 0; dc < kDoubleColumns; ++dc) {
      const bool expected = c.mode == 3 || std::find(c.loaded.begin(), c.loaded.end(), dc) != c.loaded.end();
      EXPECT_EQ(chip().pixels.shiftRegister({2 * dc + 1, 100}), expected)
          << "mode " << c.mode << " DC " << dc;
    }
  }
}

// Latch to shift register (S0 = S1 = 1, SR_Clock), then a WrFrontEnd with
// SR_Read pushes the content out: an address record, then 42 value records
// in wire order; the latch comes back inverted.
TEST_F(PixelChip, LatchReadBackOverTheLinkGivesTheInvertedLatchInWireOrder) {
  std::mt19937 rng(7);
  const PixelMap map = PixelMap::random(rng, 0.5);
  loadLatch(kSmallCap, map);
  const int dc = 23;
  send(Stream()
           .writeRegister(reg::kColumnPair, reg::columnPair(0, dc))
           .writeRegister(reg::kStrobes, reg::strobe(kSmallCap) | reg::kS0 | reg::kS1)
           .writeRegister(reg::kControl, reg::kShiftRegisterClock)
           .globalPulse()
           .writeRegister(reg::kStrobes, 0)
           .writeRegister(reg::kTrigger, reg::triggerCount(0, true))
           .writeRegister(reg::kControl, reg::kShiftRegisterRead));
  const Records records = send(Stream().writeFrontEnd(std::vector<bool>(2 * kRows, false)));
  ASSERT_EQ(lastReplies.size(), 1u);
  EXPECT_EQ(lastReplies[0].kind, BoardReply::Kind::kShiftRegisterRead);
  ASSERT_EQ(records.size(), 43u);
  EXPECT_EQ(records[0], 0xEA8000u | dc);
  for (int i = 0; i < 2 * kRows; ++i) {
    const std::uint32_t value = records[static_cast<std::size_t>(1 + i / 16)];
    ASSERT_EQ(value >> 16, 0xECu);
    const bool bit = (value >> (15 - i % 16)) & 1u;
    ASSERT_EQ(bit, !map.at(wirePixel(dc, i))) << "wire bit " << i;
  }
  // Without Conf_AddrEnable only the values; mode 3 reads every DC.
  write(reg::kTrigger, reg::triggerCount(0, false));
  write(reg::kColumnPair, reg::columnPair(3, 0));
  EXPECT_EQ(send(Stream().writeFrontEnd(std::vector<bool>(2 * kRows, true))).size(), 40u * 42u);
}

// A global pulse with SR_Clr empties the selected shift registers; one
// with SR_Clock and S0 = S1 = 0 moves them one place deeper.
TEST_F(PixelChip, GlobalPulseClearsAndShiftsTheSelectedShiftRegisters) {
  fillShiftRegisters(false);
  std::vector<bool> bits(2 * kRows, false);
  bits[2 * kRows - 1] = true;  // left column, row 336: the shallowest place
  write(reg::kColumnPair, reg::columnPair(0, 0));
  send(Stream().writeFrontEnd(bits).writeRegister(reg::kControl, reg::kShiftRegisterClock).globalPulse());
  EXPECT_FALSE(chip().pixels.shiftRegister({1, 336}));
  EXPECT_TRUE(chip().pixels.shiftRegister({1, 335}));
  fillShiftRegisters(true);
  send(Stream()
           .writeRegister(reg::kColumnPair, reg::columnPair(0, 4))
           .writeRegister(reg::kControl, 0x0008)
           .globalPulse());
  EXPECT_FALSE(chip().pixels.shiftRegister({9, 50}));
  EXPECT_TRUE(chip().pixels.shiftRegister({11, 50}));
}

// ---- digital injection and triggers --------------------------------------

TEST_F(PixelChip, DigitalInjectionAnswersExactlyTheEnabledPixelsOncePerTrigger) {
  std::mt19937 rng(99);
  const PixelMap enabled = PixelMap::random(rng, 0.3);
  loadLatch(kEnable, enabled);
  fillShiftRegisters(true);
  const long long reset = board.mBunchCrossing + 8;  // the BCR's last bit
  send(Stream().bcr());
  prepareInjection(true);
  const long long sinceReset = board.mBunchCrossing - reset;
  constexpr int kInjections = 4;
  for (int k = 0; k < kInjections; ++k) {
    const std::vector<Header> events = inject();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].lv1Id, static_cast<unsigned int>(k));
    // The hit's BC: the CAL's last bit; each message takes 56 bits.
    EXPECT_EQ(events[0].bcId, static_cast<unsigned int>(sinceReset + 8 + 56 * k) % 1024);
    ASSERT_EQ(static_cast<int>(events[0].hits.size()), enabled.count());
    for (const auto& [pixel, code] : events[0].hits) {
      EXPECT_TRUE(enabled.at(pixel)) << pixel.column << "/" << pixel.row;
      EXPECT_EQ(code, 10) << "ToT 11 (the pulse width) with HitDiscCnfg 0";
    }
  }
  send(Stream().ecr());
  EXPECT_EQ(inject().at(0).lv1Id, 0u) << "ECR resets the LV1 counter";
}

// Trig_Count BCs per trigger, 0 meaning 16, BCID one up per header; the
// hits sit in the BC that the distance between CAL and LV1 selects.
TEST_F(PixelChip, TriggerWindowAndLatencyPlaceTheHits) {
  PixelMap one = PixelMap::all(false);
  one.set({41, 77}, true);
  loadLatch(kEnable, one);
  fillShiftRegisters(true);
  prepareInjection(true);
  write(reg::kTrigger, reg::triggerCount(0));
  for (int earlier : {0, 5, 15, 16}) {
    const std::vector<Header> events = inject(earlier);
    ASSERT_EQ(events.size(), 16u) << earlier;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].lv1Id, events[0].lv1Id);
      EXPECT_EQ(events[i].bcId, (events[0].bcId + i) % 1024);
      const bool hitHere = static_cast<int>(i) == earlier;
      EXPECT_EQ(events[i].hits.count({41, 77}), hitHere ? 1u : 0u)
          << "earlier " << earlier << " header " << i;
    }
  }
}

TEST_F(PixelChip, TriggersInConfigurationModeGiveNothing) {
  fillShiftRegisters(true);
  prepareInjection(true);
  send(Stream().confMode());
  EXPECT_TRUE(inject().empty());
  EXPECT_EQ(chip().counters.ignoredInConfigurationMode, 2u);
}

// Adjacent rows of a column share a record; ToT codes follow HitDiscCnfg.
TEST_F(PixelChip, HitRecordsPairRowsAndCodeTheTot) {
  PixelMap pixels = PixelMap::all(false);
  for (const Pixel& p : {Pixel{3, 10}, Pixel{3, 11}, Pixel{3, 13}, Pixel{80, 336}}) pixels.set(p, true);
  loadLatch(kEnable, pixels);
  fillShiftRegisters(true);
  prepareInjection(true);
  struct Case {
    int width, hitDisc, code;
  };
  for (const Case& c : {Case{1, 0, 0}, Case{14, 0, 13}, Case{40, 0, 13}, Case{1, 1, 14}, Case{2, 1, 0},
                        Case{2, 2, 14}, Case{3, 2, 0}, Case{10, 2, 7}}) {
    write(reg::kCalPulse, reg::calPulse(c.width, c.hitDisc));
    const Records records = send(Stream().cal().idle(40).lv1());
    const auto code = static_cast<std::uint32_t>(c.code);
    const Records expected = {
        0xE90000u | (records[0] & 0xFFFFu), (3u << 17) | (10u << 8) | (code << 4) | code,
        (3u << 17) | (13u << 8) | (code << 4) | 15u, (80u << 17) | (336u << 8) | (code << 4) | 15u};
    EXPECT_EQ(records, expected) << "width " << c.width << ", HitDiscCnfg " << c.hitDisc;
  }
}

// ---- analog injection -----------------------------------------------------

int hitCount(const std::vector<Header>& events) {
  int n = 0;
  for (const Header& h : events) n += static_cast<int>(h.hits.size());
  return n;
}

// With the power-up pixels (both capacitors, TDAC 16, FDAC 8): 16 ke fire
// every pixel, 1 ke none.
TEST_F(PixelChip, AnalogChargeFarAboveThresholdFiresEveryPixelAndFarBelowNone) {
  EXPECT_NEAR(electronsPerPulserStep(true, true), 53.4, 0.1);
  prepareInjection(false, 300);
  EXPECT_EQ(hitCount(inject()), kColumns * kRows);
  write(reg::kPulser, reg::pulser(20));
  EXPECT_EQ(hitCount(inject()), 0);
}

TEST_F(PixelChip, OnlyPixelsWithAnInjectionCapacitorAreInjected) {
  std::mt19937 rng(5);
  const PixelMap large = PixelMap::random(rng, 0.4);
  const PixelMap small = PixelMap::random(rng, 0.4);
  loadLatch(kLargeCap, large);
  loadLatch(kSmallCap, small);
  prepareInjection(false, 1000);  // 18 ke even with the small capacitor alone
  const std::vector<Header> events = inject();
  int expected = 0;
  for (int column = 1; column <= kColumns; ++column)
    for (int row = 1; row <= kRows; ++row) expected += large.at({column, row}) || small.at({column, row});
  EXPECT_EQ(hitCount(events), expected);
  for (const auto& [pixel, code] : events.at(0).hits) EXPECT_TRUE(large.at(pixel) || small.at(pixel));
}

// A larger TDAC lowers the threshold: at the mean charge, TDAC 31 lets
// nearly every pixel fire and TDAC 0 nearly none.
TEST_F(PixelChip, TdacMovesThePixelThresholds) {
  prepareInjection(false, 56);  // 2990 e, the threshold mean
  const int atStartUp = hitCount(inject());
  EXPECT_GT(atStartUp, kColumns * kRows * 3 / 10);
  EXPECT_LT(atStartUp, kColumns * kRows * 7 / 10);
  loadDac(kTdacMsb, 5, true, 31);
  EXPECT_GT(hitCount(inject()), kColumns * kRows * 95 / 100);
  loadDac(kTdacMsb, 5, true, 0);
  EXPECT_LT(hitCount(inject()), kColumns * kRows * 5 / 100);
}

double meanCode(const std::vector<Header>& events) {
  double sum = 0;
  int n = 0;
  for (const Header& h : events)
    for (const auto& [pixel, code] : h.hits) sum += code, ++n;
  return n ? sum / n : -1;
}

// 16 ke over a 3 ke threshold gives ToT about 10 at FDAC 8; more feedback
// current (larger FDAC) shortens it.
TEST_F(PixelChip, TotFollowsTheChargeAndFdac) {
  prepareInjection(false, 300);
  EXPECT_NEAR(meanCode(inject()), 9.0, 0.6);
  loadDac(kFdacLsb, 4, false, 15);
  const double fast = meanCode(inject());
  loadDac(kFdacLsb, 4, false, 0);
  const double slow = meanCode(inject());
  EXPECT_LT(fast, 8.0);
  EXPECT_GT(slow, 10.0);
}

// ---- global DACs and the charge calibration -------------------------------

// A chip without injection noise, so that the fraction of pixels firing at
// a charge shows where the thresholds lie.
class QuietChip : public PixelChip {
 protected:
  static AnalogSettings quiet() {
    AnalogSettings analog;
    analog.thresholdMean = 4000;
    analog.thresholdSigma = 100;
    analog.noise = 0;
    analog.calibrations[0] = kTruth;
    return analog;
  }
  QuietChip() : PixelChip(quiet()) {}

  // Fraction of all pixels firing on one injection of PlsrDAC `dac`.
  double firing(int dac) {
    write(reg::kPulser, reg::pulser(dac));
    return static_cast<double>(hitCount(inject())) / (kColumns * kRows);
  }
  // The PlsrDAC whose charge with the true calibration comes closest to
  // `electrons` with both capacitors.
  static int dacFor(double electrons, double capacitance_fF = kBothCapacitors_fF) {
    return static_cast<int>(std::lround((electrons * 0.1602 / capacitance_fF - kTruth.pulserOffset_mV) /
                                        kTruth.pulserSlope_mV));
  }
  // A calibration unlike the default one (3.8 and 1.9 fF, 1.5 mV, 0 mV).
  static constexpr ChipCalibration kTruth{2.0, 4.1, 1.45, 12.0};
  static constexpr double kBothCapacitors_fF = 6.1;
};

struct ThresholdDacCase {
  const char* name;
  int coarse;
  int fine;
  double threshold;  // electrons: 4000 x (256 x coarse + fine + 20) / 150
};

void PrintTo(const ThresholdDacCase& c, std::ostream* os) { *os << c.name; }

class ThresholdDac : public QuietChip, public testing::WithParamInterface<ThresholdDacCase> {};

// The global threshold DACs move every pixel's threshold along the
// documented curve: about half the pixels fire at the curve's threshold,
// nearly none 12 % below it and nearly all 12 % above.
TEST_P(ThresholdDac, MovesTheThresholdsAlongTheCurve) {
  const ThresholdDacCase& c = GetParam();
  prepareInjection(false);
  write(reg::kThreshold, reg::thresholdDac(c.coarse, c.fine));
  EXPECT_LT(firing(dacFor(0.88 * c.threshold)), 0.10);
  const double atThreshold = firing(dacFor(c.threshold));
  EXPECT_GT(atThreshold, 0.30);
  EXPECT_LT(atThreshold, 0.70);
  EXPECT_GT(firing(dacFor(1.12 * c.threshold)), 0.90);
}

INSTANTIATE_TEST_SUITE_P(
    GlobalDacs, ThresholdDac,
    testing::Values(ThresholdDacCase{"StartUp", 0, 130, 4000}, ThresholdDacCase{"HalfByTheFineDac", 0, 55, 2000},
                    ThresholdDacCase{"HigherByTheFineDac", 0, 205, 6000},
                    ThresholdDacCase{"OneCoarseStepAboveAllFine", 1, 0, 7360}),
    [](const testing::TestParamInfo<ThresholdDacCase>& info) { return std::string(info.param.name); });

struct CapacitorCase {
  const char* name;
  int largeLatch;
  int smallLatch;
  double capacitance_fF;
};

void PrintTo(const CapacitorCase& c, std::ostream* os) { *os << c.name; }

class CapacitorChoice : public QuietChip, public testing::WithParamInterface<CapacitorCase> {};

// The charge follows the chip's own calibration and the capacitors its
// latches connect: the thresholds (4000 e) show at the PlsrDAC that the
// true constants give, and 8 % less charge fires almost no pixel.
TEST_P(CapacitorChoice, ChargeFollowsTheChipsCalibration) {
  const CapacitorCase& c = GetParam();
  loadLatch(kLargeCap, PixelMap::all(c.largeLatch != 0));
  loadLatch(kSmallCap, PixelMap::all(c.smallLatch != 0));
  prepareInjection(false);
  const double atThreshold = firing(dacFor(4000, c.capacitance_fF));
  EXPECT_GT(atThreshold, 0.30);
  EXPECT_LT(atThreshold, 0.70);
  EXPECT_LT(firing(dacFor(0.92 * 4000, c.capacitance_fF)), 0.10);
}

INSTANTIATE_TEST_SUITE_P(Calibration, CapacitorChoice,
                         testing::Values(CapacitorCase{"BothCapacitors", 1, 1, 6.1},
                                         CapacitorCase{"LargeOnly", 1, 0, 4.1},
                                         CapacitorCase{"SmallOnly", 0, 1, 2.0}),
                         [](const testing::TestParamInfo<CapacitorCase>& info) {
                           return std::string(info.param.name);
                         });

// More preamplifier feedback current (PrmpVbpf) shortens the pulses: 16 ke
// over the 3 ke threshold give ToT 10 at the start-up 30, about 5 at 80
// (twice the charge per ToT unit) and 20 or more (code 13) at 5.
TEST_F(PixelChip, TotFollowsTheGlobalFeedbackDac) {
  prepareInjection(false, 300);
  write(reg::kFeedback, reg::feedbackDac(80));
  EXPECT_NEAR(meanCode(inject()), 4.0, 0.6);
  write(reg::kFeedback, reg::feedbackDac(5));
  EXPECT_GT(meanCode(inject()), 12.5);
}

// ---- random hits and seeds ------------------------------------------------

Records thresholdScan(const AnalogSettings& analog) {
  std::ostringstream sink;
  EmulatorLog log(sink, sink, EmulatorLog::kQuiet);
  EmulatedBoard board({{1, kChip}}, log, analog);
  Records all;
  auto send = [&](const Stream& s) {
    const Records records = recordsOf(sendTo(board, s));
    all.insert(all.end(), records.begin(), records.end());
  };
  send(Stream()
           .writeRegister(reg::kTrigger, reg::triggerCount(4))
           .writeRegister(reg::kLatency, reg::latency(210))
           .writeRegister(reg::kColumnPair, reg::columnPair(3, 0))
           .runMode());
  for (int dac = 50; dac < 62; dac += 2) {
    send(Stream().writeRegister(reg::kPulser, reg::pulser(dac)));
    for (int k = 0; k < 3; ++k) send(Stream().cal().idle(40).lv1());
  }
  return all;
}

TEST(PixelChipSeed, SameSeedGivesTheSameAnswersAndAnotherSeedOthers) {
  AnalogSettings analog;
  analog.seed = 7;
  analog.noiseHitsPerTrigger = 0.001;
  const Records first = thresholdScan(analog);
  EXPECT_GT(first.size(), 50000u);
  EXPECT_EQ(thresholdScan(analog), first);
  analog.seed = 8;
  EXPECT_NE(thresholdScan(analog), first);
}

class NoisyChip : public PixelChip {
 protected:
  static AnalogSettings noisy() {
    AnalogSettings analog;
    analog.noiseHitsPerTrigger = 0.01;
    return analog;
  }
  NoisyChip() : PixelChip(noisy()) {}
};

// Random hits come on triggers alone, only from pixels that are read out,
// about RATE x enabled pixels per trigger.
TEST_F(NoisyChip, RandomHitsFollowTheRateAndTheEnableLatches) {
  std::mt19937 rng(3);
  const PixelMap enabled = PixelMap::random(rng, 0.5);
  loadLatch(kEnable, enabled);
  prepareInjection(true);
  fillShiftRegisters(false);  // nothing injected digitally
  write(reg::kTrigger, reg::triggerCount(0));
  int hits = 0;
  constexpr int kTriggers = 20;
  for (int k = 0; k < kTriggers; ++k) {
    const std::vector<Header> events = readEvents(send(Stream().lv1()));
    ASSERT_EQ(events.size(), 16u);
    for (const Header& h : events)
      for (const auto& [pixel, code] : h.hits) {
        EXPECT_TRUE(enabled.at(pixel));
        ++hits;
      }
  }
  const double expected = 0.01 * enabled.count() * kTriggers;
  EXPECT_NEAR(hits, expected, 0.15 * expected);
}

// ---- the command bit stream ----------------------------------------------

TEST_F(PixelChip, SeveralCommandsInOneMessageAreAllCarriedOut) {
  const Records records = send(Stream()
                                   .writeRegister(29, 0x1234)
                                   .idle(3)
                                   .writeRegister(30, 0x00FF)
                                   .bcr()
                                   .cal()
                                   .readRegister(29)
                                   .idle(11)
                                   .readRegister(30));
  EXPECT_EQ(records, (Records{0xEA001Du, 0xEC1234u, 0xEA001Eu, 0xEC00FFu}));
  EXPECT_EQ(chip().counters.bunchCounterResets, 1u);
  EXPECT_EQ(chip().counters.calibrationPulses, 1u);
  EXPECT_EQ(board.mStats.commandLinkRejected, 0u);
}

struct BrokenStreamCase {
  const char* name;
  Stream stream;
  const char* reason;
  unsigned int register29;  // after the message
};

void PrintTo(const BrokenStreamCase& c, std::ostream* os) { *os << c.name; }

class BrokenStream : public PixelChip, public testing::WithParamInterface<BrokenStreamCase> {};

// What can be read is carried out up to the break; the rest of the message
// is dropped with the reason, and the board goes on serving.
TEST_P(BrokenStream, IsLoggedAndDroppedFromTheBreakOn) {
  const BrokenStreamCase& c = GetParam();
  EXPECT_TRUE(send(c.stream).empty());
  EXPECT_EQ(board.mStats.commandLinkRejected, 1u);
  EXPECT_NE(err.str().find(c.reason), std::string::npos) << err.str();
  EXPECT_EQ(chip().registers[29], c.register29);
  EXPECT_EQ(send(Stream().readRegister(29)).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, BrokenStream,
    testing::Values(
        BrokenStreamCase{"TruncatedRegisterWrite", Stream().slow(2, 29).bits(0xAB, 8), "truncated command",
                         0},
        BrokenStreamCase{"TruncatedFrontEndWrite", Stream().writeRegister(29, 5).slow(4, 0).bits(0xFFFF, 16),
                         "front-end write", 5},
        BrokenStreamCase{"TruncatedHeader", Stream().writeRegister(29, 5).bits(0x16, 5).bits(1, 1),
                         "truncated command", 5},
        BrokenStreamCase{"GarbageAfterAWrite", Stream().writeRegister(29, 7).bits(0x1F, 5).idle(30),
                         "prefix 11111", 7},
        BrokenStreamCase{"UnknownSlowCode", Stream().slow(3, 0).writeRegister(29, 7),
                         "slow command code 0011", 0},
        BrokenStreamCase{"UnknownFastField", Stream().bits(0x163, 9).writeRegister(29, 7),
                         "fast command field 0011", 0},
        BrokenStreamCase{"BadModeThenWrite", Stream().slow(10, 0x15).writeRegister(29, 7),
                         "mode command with pattern 010101", 7},
        BrokenStreamCase{"NoSuchRegisterThenWrite", Stream().writeRegister(40, 1).writeRegister(29, 7),
                         "global registers 0-35 only", 7}),
    [](const testing::TestParamInfo<BrokenStreamCase>& info) { return std::string(info.param.name); });

}  // namespace
