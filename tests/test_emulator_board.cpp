// The board emulator's decoding and register map, without sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "comm/A6Message.h"
#include "comm/CommandSet.h"
#include "daq/FEI4Command.h"
#include "emulator/BoardLayout.h"
#include "emulator/CommandStream.h"
#include "emulator/EmulatedBoard.h"
#include "emulator/FeCommand.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Kind = FeCommand::Kind;

// ---- FE-I4B bit patterns --------------------------------------------------

struct PatternCase {
  // The bytes exactly as they arrive on the command link.
  Bytes bytes;
  Kind kind;
  // chipId, field and data are compared only for 5-byte slow patterns.
  int chipId;
  int field;
  unsigned int data;
};

// Readable test names: the bytes, not the object's memory.
void PrintTo(const PatternCase& c, std::ostream* os) { *os << hexBytes(c.bytes.data(), c.bytes.size()); }

class ValidPattern : public testing::TestWithParam<PatternCase> {};

TEST_P(ValidPattern, DecodesToTheCommandItEncodes) {
  const PatternCase& c = GetParam();
  std::string why;
  // On refusal, decodeFeCommand returns something that tests false and puts the reason in why.
  const auto command = decodeFeCommand(c.bytes.data(), static_cast<int>(c.bytes.size()), why);
  ASSERT_TRUE(command) << why;
  EXPECT_EQ(command->kind, c.kind);
  // A command counts as fast exactly when its pattern is 2 bytes long.
  EXPECT_EQ(command->fast, c.bytes.size() == 2);
  if (!command->fast) {
    EXPECT_EQ(command->chipId, c.chipId);
    EXPECT_EQ(command->field, c.field);
    EXPECT_EQ(command->data, c.data);
  }
}

// The slow patterns match the fixture's slowCommand packing. For example, code 2, chip 0, field
// 29, data 7 gives 0x5A081D0007, shifted left once to 0xB4103A000E. Run mode is code 10 with field
// 56 (0x38), and configuration mode is field 7.
INSTANTIATE_TEST_SUITE_P(
    HostPatterns, ValidPattern,
    testing::Values(PatternCase{{0xB0, 0x80}, Kind::kBunchCounterReset, 0, 0, 0},
                    PatternCase{{0xB1, 0x00}, Kind::kEventCounterReset, 0, 0, 0},
                    PatternCase{{0xB2, 0x00}, Kind::kCalibrationPulse, 0, 0, 0},
                    PatternCase{{0xB4, 0x10, 0x3A, 0x00, 0x0E}, Kind::kWriteRegister, 0, 29, 7},
                    PatternCase{{0xB4, 0x50, 0x70, 0x00, 0x00}, Kind::kRunMode, 0, 56, 0},
                    PatternCase{{0xB4, 0x50, 0x0E, 0x00, 0x00}, Kind::kConfMode, 0, 7, 0},
                    PatternCase{{0xB4, 0x08, 0x40, 0x00, 0x00}, Kind::kReadRegister, 0, 32, 0},
                    // write register, chip 15, address 35, data 0xFFFF
                    PatternCase{{0xB4, 0x17, 0xC7, 0xFF, 0xFE}, Kind::kWriteRegister, 15, 35, 0xFFFF},
                    // global reset chip 3; global pulse chip 1 width 10
                    PatternCase{{0xB4, 0x41, 0x80, 0x00, 0x00}, Kind::kGlobalReset, 3, 0, 0},
                    PatternCase{{0xB4, 0x48, 0x94, 0x00, 0x00}, Kind::kGlobalPulse, 1, 10, 0}));

struct InvalidCase {
  const char* name;
  Bytes bytes;
  // A substring that must appear somewhere in why.
  const char* reason;  // part of the message
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class InvalidPattern : public testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidPattern, IsRefusedWithTheReason) {
  const InvalidCase& c = GetParam();
  std::string why;
  EXPECT_FALSE(decodeFeCommand(c.bytes.data(), static_cast<int>(c.bytes.size()), why));
  EXPECT_NE(why.find(c.reason), std::string::npos) << why;
}

// The fortieth-bit case ends in 0x0F, setting the lowest bit, which the shift-by-one packing
// always leaves clear. The marker case sets the top bit of the second byte. Three bytes fit
// neither length, 2 or 5.
INSTANTIATE_TEST_SUITE_P(
    BrokenPatterns, InvalidPattern,
    testing::Values(
        InvalidCase{"FastPrefix", {0xA0, 0x80}, "prefix 10100"},
        InvalidCase{"FastUnknownField", {0xB1, 0x80}, "unknown fast command field 0011"},
        InvalidCase{"FastTrailingBits", {0xB0, 0x81}, "bits after its 9-bit word"},
        InvalidCase{"SlowPrefix", {0xA4, 0x10, 0x3A, 0x00, 0x0E}, "prefix 10100"},
        InvalidCase{"SlowMarker", {0xB4, 0x90, 0x3A, 0x00, 0x0E}, "marker 1001"},
        InvalidCase{"SlowUnknownCode", {0xB4, 0x18, 0x3A, 0x00, 0x0E}, "unknown slow command code 0011"},
        InvalidCase{"SlowModePattern", {0xB4, 0x50, 0x10, 0x00, 0x00}, "mode command with pattern 001000"},
        InvalidCase{"SlowFortiethBit", {0xB4, 0x10, 0x3A, 0x00, 0x0F}, "40th bit"},
        InvalidCase{"ThreeBytes", {0xB4, 0x10, 0x3A}, "chip command of 3 bytes"}),
    [](const testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.name); });

// What the host's encoder packs, the emulator reads back unchanged.
TEST(HostEncodingRoundTrip, SlowCommandsDecodeToTheirFields) {
  struct Slow {
    int code;
    int chip;
    int field;
    unsigned short data;
    Kind kind;
  };
  for (const Slow& c :
       {Slow{kReadRegister, 0, 32, 0, Kind::kReadRegister},
        Slow{kWriteRegister, 15, 35, 0xFFFF, Kind::kWriteRegister},
        Slow{kWriteRegister, 7, 0, 0x8001, Kind::kWriteRegister},
        Slow{kGlobalReset, 9, 0, 0, Kind::kGlobalReset}, Slow{kGlobalPulse, 3, 63, 0, Kind::kGlobalPulse},
        Slow{kSetMode, 2, kRunModeField, 0, Kind::kRunMode},
        Slow{kSetMode, 2, kConfModeField, 0, Kind::kConfMode}}) {
    // The host side packs with slowCommandWord and bitset2chararray, and the emulator's
    // decodeSlowCommand must recover every field unchanged.
    char packed[kSlowCommandBytes];
    bitset2chararray(packed, slowCommandWord(c.code, c.chip, c.field, c.data));
    std::string why;
    const auto command = decodeSlowCommand(reinterpret_cast<const unsigned char*>(packed), why);
    ASSERT_TRUE(command) << why;
    EXPECT_EQ(command->kind, c.kind);
    EXPECT_EQ(command->chipId, c.chip);
    EXPECT_EQ(command->field, c.field);
    EXPECT_EQ(command->data, c.data);
  }
}

TEST(HostEncodingRoundTrip, FastCommandsDecodeToTheirKind) {
  const std::pair<int, Kind> cases[] = {{kBunchCounterReset, Kind::kBunchCounterReset},
                                        {kEventCounterReset, Kind::kEventCounterReset},
                                        {kCalibrationPulse, Kind::kCalibrationPulse}};
  for (const auto& [code, kind] : cases) {
    // The same round trip for fast commands, through fastCommandWord and fastCommandBytes.
    char packed[kFastCommandBytes];
    fastCommandBytes(packed, fastCommandWord(code));
    std::string why;
    const auto command = decodeFastCommand(reinterpret_cast<const unsigned char*>(packed), why);
    ASSERT_TRUE(command) << why;
    EXPECT_EQ(command->kind, kind);
  }
}

// ---- the board ------------------------------------------------------------

class Board : public testing::Test {
 protected:
  // The default layout is one chip, module 1 and chip ID 0, on channel 0.
  explicit Board(std::vector<ChipPlace> layout = {{1, 0}}) : board(layout, log) {}

  // Wraps the payload in a message of the given type and command ID, hands it to the board, and
  // returns every answer message.
  std::vector<A6Message> command(const Bytes& payload, int id = 1, int type = 0xA6) {
    A6Message message(type);
    message.mCommandID = static_cast<unsigned char>(id);
    message.setPayload(reinterpret_cast<const char*>(payload.data()), static_cast<int>(payload.size()));
    return board.onCommandMessage(message);
  }

  RegisterLinkAnswer datagram(const Bytes& bytes) {
    return board.onRegisterDatagram(bytes.data(), bytes.size());
  }

  // A well-formed register-link request: type 0xff, command ID and address
  // both the register.
  static Bytes request(int rw, int reg, const Bytes& payload) {
    Bytes bytes{0xFF,
                static_cast<unsigned char>(rw),
                static_cast<unsigned char>(reg),
                static_cast<unsigned char>(payload.size()),
                0,
                0,
                0,
                static_cast<unsigned char>(reg)};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
  }
  // Writes use read/write code 0x80. Reads use 0xC0 with one zero payload byte, since a read with
  // any other payload size is refused.
  RegisterLinkAnswer write(int reg, const Bytes& payload) { return datagram(request(0x80, reg, payload)); }
  RegisterLinkAnswer read(int reg) { return datagram(request(0xC0, reg, {0x00})); }

  // The five bytes of a slow command, as the host packs them.
  static Bytes slowCommand(unsigned int code, unsigned int chip, unsigned int field, unsigned int data) {
    // The constant sits above bit 32. Code starts at bit 26, chip at bit 22, field at bit 16, and
    // data fills the low 16 bits.
    const unsigned long long word = 0x5A00000000ULL | (static_cast<unsigned long long>(code) << 26) |
                                    (static_cast<unsigned long long>(chip) << 22) |
                                    (static_cast<unsigned long long>(field) << 16) | data;
    // Shifting left by one makes the 40 packed bits end in a zero, the fortieth bit the decoder
    // checks.
    const unsigned long long packed = word << 1;
    return Bytes{static_cast<unsigned char>(packed >> 32), static_cast<unsigned char>(packed >> 24),
                 static_cast<unsigned char>(packed >> 16), static_cast<unsigned char>(packed >> 8),
                 static_cast<unsigned char>(packed)};
  }
  static Bytes writeRegisterCommand(int chip, int address, unsigned int value) {
    // Write register is code 2 and read register is code 1, with zero data.
    return slowCommand(2, chip, address, value);
  }
  static Bytes readRegisterCommand(int chip, int address) { return slowCommand(1, chip, address, 0); }

  // Chips are indexed by channel in layout order; at throws for a channel the layout lacks.
  const EmulatedChip& chip(int channel = 0) const {
    return board.mChips.at(static_cast<std::size_t>(channel));
  }

  std::ostringstream out;
  std::ostringstream err;
  // Members are built in declaration order, so out, err and log exist before board takes log. Even
  // at kQuiet, problem reasons still reach err, as several tests below rely on.
  EmulatorLog log{out, err, EmulatorLog::kQuiet};
  EmulatedBoard board;
};

// The three header bytes of each answer message are one data record; the
// third also announces that many payload bytes, which must follow.
TEST_F(Board, RegisterReadAnswersAddressThenValueRecordWithAnnouncedPayload) {
  command(writeRegisterCommand(0, 29, 0x2007));
  const std::vector<A6Message> answer = command(readRegisterCommand(0, 29));
  ASSERT_EQ(answer.size(), 2u);
  // Address 29 is the third header byte, so this message announces 29 payload bytes.
  EXPECT_EQ((Bytes{answer[0].data(), answer[0].data() + 3}), (Bytes{0xEA, 0x00, 29}));
  EXPECT_EQ(answer[0].packetSize(), 3 + 29);
  // The value 0x2007 fills the second and third bytes, so its low byte, 7, announces the payload
  // length.
  EXPECT_EQ((Bytes{answer[1].data(), answer[1].data() + 3}), (Bytes{0xEC, 0x20, 0x07}));
  EXPECT_EQ(answer[1].packetSize(), 3 + 7);
  EXPECT_EQ(chip().registers[29], 0x2007);
  EXPECT_EQ(chip().counters.registerReads, 1u);
}

TEST_F(Board, ChipCommandsChangeTheChipModel) {
  command({0xB0, 0x80});                    // bunch counter reset
  command({0xB1, 0x00});                    // event counter reset
  command({0xB2, 0x00});                    // calibration pulse
  command({0xB4, 0x50, 0x70, 0x00, 0x00});  // run mode
  EXPECT_EQ(chip().mode, EmulatedChip::Mode::kRun);
  command(slowCommand(9, 0, 10, 0));  // global pulse chip 0 width 10
  command(writeRegisterCommand(0, 1, 0xBEEF));
  command(slowCommand(8, 0, 0, 0));  // global reset chip 0
  // The global reset returns the chip to configuration mode and clears register 1, written just
  // before.
  EXPECT_EQ(chip().mode, EmulatedChip::Mode::kConfiguration);
  EXPECT_EQ(chip().registers[1], 0);
  EXPECT_EQ(chip().lastPulseWidth, 10);
  const EmulatedChip::Counters& n = chip().counters;
  // The three fast commands count once each. The four slow ones are the pulse, the write, the
  // reset and the mode change.
  EXPECT_EQ(n.bunchCounterResets + n.eventCounterResets + n.calibrationPulses, 3u);
  EXPECT_EQ(n.globalPulses + n.globalResets + n.modeChanges + n.registerWrites, 4u);
  EXPECT_EQ(board.mStats.fastCommands, 3u);
  EXPECT_EQ(board.mStats.slowCommands, 4u);
}

// A pattern that fails its check is never applied, and a message the board
// does not understand changes nothing and gets no answer.
TEST_F(Board, InvalidCommandMessagesAreLoggedAndNeverApplied) {
  // Setting the top bit of the second byte breaks the marker, the reason checked in err below.
  Bytes badMarker = writeRegisterCommand(0, 29, 7);
  badMarker[1] |= 0x80;
  EXPECT_TRUE(command(badMarker).empty());
  EXPECT_TRUE(command(writeRegisterCommand(0, 29, 7), 1, 0xA5).empty());  // wrong type
  EXPECT_TRUE(command(writeRegisterCommand(0, 29, 7), 7).empty());        // unknown command ID
  EXPECT_TRUE(command(writeRegisterCommand(0, 40, 7)).empty());           // no register 40
  EXPECT_TRUE(command(readRegisterCommand(0, 36)).empty());
  EXPECT_TRUE(command({0x20, 0x01}, 16).empty());  // status read, 2 bytes
  EXPECT_TRUE(command({0x63}, 16).empty());        // status of unknown register
  EXPECT_EQ(chip().registers[29], 0);
  EXPECT_EQ(chip().counters.registerWrites + chip().counters.registerReads, 0u);
  // Each of the seven messages is counted as rejected exactly once.
  EXPECT_EQ(board.mStats.commandLinkRejected, 7u);
  EXPECT_NE(err.str().find("marker 1001"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("message type 0xa5"), std::string::npos);
}

TEST_F(Board, CommandForAnAbsentChipIdReachesNoChipAndReadGetsNoAnswer) {
  // The layout has only chip ID 0, so both commands reach no chip and both are counted.
  command(writeRegisterCommand(5, 29, 7));
  EXPECT_TRUE(command(readRegisterCommand(5, 29)).empty());
  EXPECT_EQ(chip().registers[29], 0);
  EXPECT_EQ(board.mStats.commandsWithoutChip, 2u);
}

TEST_F(Board, StatusReadAnswersRegisterAndValueInTheHeader) {
  command(writeRegisterCommand(0, 1, 0));  // the chip is configured: ready
  // Command ID 16 is a status read. Its one payload byte names firmware register 0x20, the
  // readiness register.
  const std::vector<A6Message> answer = command({0x20}, 16);
  ASSERT_EQ(answer.size(), 1u);
  // The answer is only a header: the register, its value 1, and 0 announced payload bytes.
  EXPECT_EQ((Bytes{answer[0].data(), answer[0].data() + answer[0].packetSize()}), (Bytes{0x20, 0x01, 0x00}));
}

// ---- register link --------------------------------------------------------

TEST_F(Board, ChipRegisterWriteIsAcknowledgedAndReachesTheChip) {
  // Payload layout, as the malformed cases below bear out: channel, chip register, value high
  // byte, value low byte, then the start flag 1.
  const RegisterLinkAnswer answer = write(12, {0x00, 0x1D, 0x00, 0x07, 0x01});
  ASSERT_TRUE(answer.reply);
  // The acknowledgement uses code 0x88 and echoes register 12 as its command ID.
  EXPECT_EQ(answer.reply->rw(), 0x88);
  EXPECT_EQ(answer.reply->type(), 0xFF);
  EXPECT_EQ(answer.reply->commandID(), 12);
  EXPECT_FALSE(answer.readBack);
  EXPECT_EQ(chip().registers[29], 7);
}

TEST_F(Board, FirmwareRegisterWritesDriveTheChip) {
  struct Step {
    int reg;
    Bytes payload;
  };
  // Register 21's width of 12 reaches lastPulseWidth. Register 24 carries the run pattern 0x38 and
  // then the configuration pattern 0x07, the two mode changes. Register 19 gives the global reset
  // that clears chip register 2, written through register 12.
  const Step steps[] = {
      {3, {0, 1}},  {5, {0, 1}},       {21, {0, 12, 1}}, {24, {0, 0x38, 1}}, {12, {0, 2, 0x28, 0x00, 1}},
      {19, {0, 1}}, {24, {0, 0x07, 1}}};
  for (const Step& s : steps) ASSERT_TRUE(write(s.reg, s.payload).reply) << "register " << s.reg;
  const EmulatedChip::Counters& n = chip().counters;
  EXPECT_EQ(n.bunchCounterResets, 1u);
  EXPECT_EQ(n.eventCounterResets, 1u);
  EXPECT_EQ(n.globalPulses, 1u);
  EXPECT_EQ(chip().lastPulseWidth, 12);
  EXPECT_EQ(n.globalResets, 1u);
  EXPECT_EQ(n.modeChanges, 2u);
  EXPECT_EQ(chip().registers[2], 0) << "the global reset came after the write";
  EXPECT_EQ(chip().mode, EmulatedChip::Mode::kConfiguration);
}

TEST_F(Board, ReadBackAcknowledgesAndCarriesTheValueForTheCommandLink) {
  // Chip register 0x20 on channel 0 gets the value 0xABCD.
  write(12, {0x00, 0x20, 0xAB, 0xCD, 0x01});
  // Register 9 asks to read chip register 0x20 on channel 0 back, and ends with the same start
  // flag.
  const RegisterLinkAnswer answer = write(9, {0x00, 0x20, 0x01});
  ASSERT_TRUE(answer.reply);
  EXPECT_EQ(answer.reply->rw(), 0x88);
  ASSERT_TRUE(answer.readBack);
  const CommandSet& back = *answer.readBack;
  // The read-back carries code 0xC8 and, after the header, the channel, the chip register and the
  // value 0xABCD, ready to forward on the command link.
  EXPECT_EQ((Bytes{back.data(), back.data() + back.packetSize()}),
            (Bytes{0xFF, 0xC8, 0x09, 0x04, 0, 0, 0, 0x20, 0x00, 0x20, 0xAB, 0xCD}));
}

TEST_F(Board, ReadsAnswerWithCodeC8AndTheRegisterByte) {
  write(34, {0x50});  // chip ID 5 on channel 0
  // Register 33 is the chip mask, here all four bits.
  write(33, {0x0F});
  struct Read {
    int reg;
    int value;
  };
  // Each read returns the register's current byte. Register 35 holds 0x01, and registers 12 and 24
  // read 0.
  for (const Read& r : {Read{33, 0x0F}, Read{34, 0x50}, Read{35, 0x01}, Read{12, 0}, Read{24, 0}}) {
    const RegisterLinkAnswer answer = read(r.reg);
    ASSERT_TRUE(answer.reply) << r.reg;
    EXPECT_EQ(answer.reply->rw(), 0xC8);
    EXPECT_EQ(answer.reply->commandID(), r.reg);
    ASSERT_EQ(answer.reply->payloadSize(), 1);
    EXPECT_EQ(answer.reply->payload()[0], r.value) << "register " << r.reg;
  }
}

// Readiness: a channel is ready once its chip has had a register written
// (since start or its last global reset) and the chip mask enables it.
TEST_F(Board, ReadinessFollowsConfigurationResetAndMask) {
  // Register 32 holds readiness as one bit per channel.
  auto readiness = [this] { return read(32).reply->payload()[0]; };
  EXPECT_EQ(readiness(), 0);
  write(12, {0, 1, 0, 0, 1});
  EXPECT_EQ(readiness(), 1);
  // Mask 0x0E clears channel 0's bit, so channel 0 is not ready even though configured.
  write(33, {0x0E});
  EXPECT_EQ(readiness(), 0);
  write(33, {0x01});
  EXPECT_EQ(readiness(), 1);
  // A global reset through register 19 makes the chip unconfigured again.
  write(19, {0, 1});
  EXPECT_EQ(readiness(), 0);
}

TEST_F(Board, ChipIdRegisterRedirectsTheFirmwareAwayFromTheChip) {
  write(34, {0x30});  // the firmware now addresses chip ID 3 on channel 0
  write(12, {0, 29, 0, 7, 1});
  EXPECT_EQ(chip().registers[29], 0);
  // With the chip ID no longer matching, a read-back gets no value to carry.
  EXPECT_FALSE(write(9, {0, 29, 1}).readBack);
  write(34, {0x00});
  write(12, {0, 29, 0, 7, 1});
  EXPECT_EQ(chip().registers[29], 7);
}

struct MalformedCase {
  const char* name;
  Bytes datagram;
  const char* reason;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

// Each malformed case runs on a fresh Board with the default one-chip layout.
class MalformedDatagram : public Board, public testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedDatagram, IsDroppedWithTheReasonAndChangesNothing) {
  const MalformedCase& c = GetParam();
  const RegisterLinkAnswer answer = datagram(c.datagram);
  EXPECT_FALSE(answer.reply);
  EXPECT_FALSE(answer.readBack);
  EXPECT_EQ(board.mStats.registerLinkRejected, 1u);
  EXPECT_NE(err.str().find(c.reason), std::string::npos) << err.str();
  EXPECT_EQ(chip().registers[29], 0);
  // The chip mask still has only channel 0's bit, and channel 0's chip ID is still 0.
  EXPECT_EQ(board.mChipMask, 1u);
  EXPECT_EQ(board.mChannelIds[0], 0);
  // and the board still serves
  EXPECT_TRUE(write(12, {0x00, 0x1D, 0x00, 0x07, 0x01}).reply);
}

// A well-formed write through register 12 of value 7 to chip register 29 on channel 0. Byte 3 is
// the length, 7 the address, 8 the channel, 9 the chip register, and 12 the start flag.
const Bytes kWrite29 = {0xFF, 0x80, 0x0C, 0x05, 0, 0, 0, 0x0C, 0x00, 0x1D, 0x00, 0x07, 0x01};

// Works on a copy, so kWrite29 itself is never altered.
Bytes changed(Bytes bytes, std::size_t at, unsigned char value) {
  bytes[at] = value;
  return bytes;
}

// Each case breaks one rule. Three hundred bytes exceed 8 header bytes plus the 255 a length byte
// can announce. Register 34's byte carries the chip ID in its high nibble and must end in its
// channel, here 0, but 0x51 ends in 1. The mask 0x10 and channel 4 lie past channels 0 to 3.
INSTANTIATE_TEST_SUITE_P(
    RegisterLink, MalformedDatagram,
    testing::Values(
        MalformedCase{"Empty", {}, "short datagram of 0 bytes"},
        MalformedCase{"ShortHeader", {0xFF, 0x80, 0x0C, 0x05, 0, 0, 0}, "short datagram of 7 bytes"},
        MalformedCase{"LengthLiesLong", changed(kWrite29, 3, 0x09),
                      "announces 9 payload bytes, the datagram holds 5"},
        MalformedCase{"LengthLiesShort", changed(kWrite29, 3, 0x02), "announces 2 payload bytes"},
        MalformedCase{"Oversized", Bytes(300, 0xFF), "longer than any packet"},
        MalformedCase{"WrongType", changed(kWrite29, 0, 0xA6), "packet type 0xa6"},
        MalformedCase{"UnknownCode", changed(kWrite29, 1, 0x81), "read/write code 0x81"},
        MalformedCase{"IdAddressDisagree", changed(kWrite29, 7, 0x0D), "command ID 12 and address 13"},
        MalformedCase{"UnknownRegister",
                      {0xFF, 0x80, 0x0D, 0x01, 0, 0, 0, 0x0D, 0x00},
                      "unknown or read-only firmware register 13"},
        MalformedCase{"ReadOnlyReadiness",
                      {0xFF, 0x80, 0x20, 0x01, 0, 0, 0, 0x20, 0x00},
                      "read-only firmware register 32"},
        MalformedCase{"UnknownRead",
                      {0xFF, 0xC0, 0x63, 0x01, 0, 0, 0, 0x63, 0x00},
                      "read of unknown firmware register 99"},
        MalformedCase{"ReadWithoutPayload",
                      {0xFF, 0xC0, 0x20, 0x00, 0, 0, 0, 0x20},
                      "with 0 payload bytes instead of 1"},
        MalformedCase{"WrongPayloadSize",
                      {0xFF, 0x80, 0x0C, 0x03, 0, 0, 0, 0x0C, 0x00, 0x1D, 0x01},
                      "3 payload bytes instead of 5"},
        MalformedCase{"NoStartFlag", changed(kWrite29, 12, 0x00), "instead of the start flag"},
        MalformedCase{"ChannelOutOfRange", changed(kWrite29, 8, 0x04), "channel 4"},
        MalformedCase{"ChipRegisterOutOfRange", changed(kWrite29, 9, 36), "chip register 36"},
        MalformedCase{
            "ModePattern", {0xFF, 0x80, 0x18, 0x03, 0, 0, 0, 0x18, 0x00, 0x08, 0x01}, "mode pattern 0x08"},
        MalformedCase{"MaskTooWide", {0xFF, 0x80, 0x21, 0x01, 0, 0, 0, 0x21, 0x10}, "chip mask 0x10"},
        MalformedCase{"DenseSwitchNotABit", {0xFF, 0x80, 0x28, 0x01, 0, 0, 0, 0x28, 0x02}, "neither 0 nor 1"},
        MalformedCase{"ChipIdWrongChannel",
                      {0xFF, 0x80, 0x22, 0x01, 0, 0, 0, 0x22, 0x51},
                      "does not end in that channel"}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// Dense data are off at power-up and switched by firmware register 40 on
// the register link (acknowledged, read back) or by command ID 0x20 on the
// command link (not answered, like a chip command; a status read shows
// it). Trigger data then come as 0xDA messages naming the channel; a
// register read keeps its one-record messages.
TEST_F(Board, DenseDataSwitchOnEitherLinkChangesOnlyTriggerData) {
  // Register 40 is the dense switch, and it reads 0 after power-up.
  const auto readSwitch = [this] { return read(40).reply->payload()[0]; };
  EXPECT_EQ(readSwitch(), 0);
  const RegisterLinkAnswer on = write(40, {0x01});
  ASSERT_TRUE(on.reply);
  EXPECT_EQ(on.reply->rw(), 0x88);
  EXPECT_EQ(readSwitch(), 1);
  EXPECT_TRUE(command({0x00}, 0x20).empty());
  EXPECT_EQ(readSwitch(), 0);
  EXPECT_TRUE(command({0x01}, 0x20).empty());
  // Status reads answer in the header, so command ID 1 is the switch's value.
  const std::vector<A6Message> status = command({40}, 16);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].commandID(), 1) << "status read of register 40";
  EXPECT_TRUE(command({0x02}, 0x20).empty());
  EXPECT_EQ(readSwitch(), 1) << "a payload other than 0 or 1 is refused";

  command(writeRegisterCommand(0, 2, 0x1000));  // Trig_Count 1
  command(slowCommand(10, 0, 0x38, 0));         // run mode
  // After the write and run mode above, one trigger gives one 0xDA message. Its command ID is the
  // channel, and its 3-byte payload is a single data header starting 0xE9.
  const std::vector<A6Message> trigger = command({0xE8, 0x00});  // LV1 11101
  ASSERT_EQ(trigger.size(), 1u);
  EXPECT_EQ(trigger[0].type(), 0xDA);
  EXPECT_EQ(trigger[0].commandID(), 0) << "channel 0";
  ASSERT_EQ(trigger[0].payloadSize(), 3) << "one data header";
  EXPECT_EQ(trigger[0].payload()[0], 0xE9);

  // Register reads keep their two one-record messages even with dense data on.
  const std::vector<A6Message> answer = command(readRegisterCommand(0, 2));
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0].type(), 0xEA);
  EXPECT_EQ(answer[1].type(), 0xEC);
}

class Module : public Board {
 protected:
  // Module 1 holds chip IDs 0, 1 and 5 on channels 0, 1 and 2.
  Module() : Board({{1, 0}, {1, 1}, {1, 5}}) {}
};

// Bit 3 of the chip ID is the broadcast bit: a slow command with it set
// reaches every chip whatever their IDs, one without it only the chip with
// that ID. A broadcast read is answered once (the answer names no chip).
TEST_F(Module, BroadcastChipIdReachesEveryChip) {
  struct Write {
    int id;
    int address;
    std::vector<int> reached;  // channels
  };
  // IDs 8 and 13 both have bit 3 set, so both reach all three channels. ID 1 reaches only channel
  // 1, ID 5 only channel 2, and ID 3 none.
  for (const Write& w : {Write{8, 29, {0, 1, 2}}, Write{13, 30, {0, 1, 2}}, Write{1, 31, {1}},
                         Write{5, 32, {2}}, Write{3, 33, {}}}) {
    command(writeRegisterCommand(w.id, w.address, 0x0123));
    for (int channel = 0; channel < 3; ++channel) {
      const bool reached = std::find(w.reached.begin(), w.reached.end(), channel) != w.reached.end();
      EXPECT_EQ(chip(channel).registers[static_cast<std::size_t>(w.address)], reached ? 0x0123 : 0)
          << "ID " << w.id << " channel " << channel;
    }
  }
  // Two messages mean one answer, not one per chip.
  EXPECT_EQ(command(readRegisterCommand(8, 29)).size(), 2u);
}

TEST(BoardChannels, FirmwareChannelsFollowTheLayoutOrderAcrossModules) {
  std::ostringstream out;
  EmulatorLog log(out, out, EmulatorLog::kQuiet);
  // Chips take channels in listed order, even across modules: module 2's chip ID 6 is channel 2.
  EmulatedBoard board({{1, 0}, {1, 1}, {2, 6}}, log);
  // Payload: channel 2, chip register 5, value 0x1234, start flag.
  const Bytes writeOnChannel2 = {0xFF, 0x80, 0x0C, 0x05, 0, 0, 0, 0x0C, 0x02, 0x05, 0x12, 0x34, 0x01};
  ASSERT_TRUE(board.onRegisterDatagram(writeOnChannel2.data(), writeOnChannel2.size()).reply);
  EXPECT_EQ(board.mChips[2].registers[5], 0x1234);
  EXPECT_EQ(board.mChips[2].chipId, 6);
  EXPECT_EQ(board.mChips[0].registers[5] + board.mChips[1].registers[5], 0);
  // One mask bit is set per chip present, three here.
  EXPECT_EQ(board.mChipMask, 0x7u);
  // Channel 3 holds no chip: the write is acknowledged but reaches nobody.
  const Bytes writeOnChannel3 = {0xFF, 0x80, 0x0C, 0x05, 0, 0, 0, 0x0C, 0x03, 0x05, 0x12, 0x34, 0x01};
  EXPECT_TRUE(board.onRegisterDatagram(writeOnChannel3.data(), writeOnChannel3.size()).reply);
}

// A message is handed on only once its announced payload is complete, and
// the bytes of the next one stay for later.
TEST(CommandStreamFraming, HoldsAnUnfinishedMessageUntilItsLastByte) {
  CommandStream stream;
  // The first message has ID 16 and one payload byte, 0x20. The second announces 255 payload
  // bytes, of which only 254 zero bytes follow.
  std::string bytes = {'\xA6', '\x10', '\x01', '\x20', '\xA6', '\x01', '\xFF'};
  bytes += std::string(254, '\x00');
  stream.append(bytes.data(), bytes.size());
  const std::optional<A6Message> status = stream.next();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->commandID(), 16);
  EXPECT_FALSE(stream.next()) << "255 payload bytes announced, 254 there";
  // The second message's 3 header bytes and its 254 payload bytes wait in the buffer.
  EXPECT_EQ(stream.pending(), 3u + 254u);
  stream.append("\x07", 1);
  const std::optional<A6Message> big = stream.next();
  ASSERT_TRUE(big);
  // Three header bytes plus 255 payload bytes.
  EXPECT_EQ(big->packetSize(), 258);
  // The appended byte is the last of the payload, index 254.
  EXPECT_EQ(big->payload()[254], 7);
  EXPECT_EQ(stream.pending(), 0u);
}

// Garbage must not flood the log: after the first problems only a sample
// is printed, but every one is counted.
TEST(ProblemLog, PrintsTheFirstProblemsThenASample) {
  std::ostringstream out;
  std::ostringstream err;
  EmulatorLog log(out, err, EmulatorLog::kNormal);
  EmulatedBoard board({{1, 0}}, log);
  // Three bytes, too short for a header, so every datagram is rejected.
  const unsigned char shortDatagram[3] = {0xFF, 0x80, 0x0C};
  for (int i = 0; i < 2500; ++i) board.onRegisterDatagram(shortDatagram, sizeof shortDatagram);
  const std::string text = err.str();
  // The first 100 problems get a line each. All 2400 that follow produce only three more lines,
  // yet every one is counted.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100 + 1 + 2);
  EXPECT_EQ(log.problems(), 2500u);
  EXPECT_EQ(board.mStats.registerLinkRejected, 2500u);
}

// ---- layout files ---------------------------------------------------------

struct LayoutCase {
  const char* name;
  const char* text;
  std::vector<std::pair<int, int>> chips;  // (module, chip) in channel order
  // An empty string demands that neither an error nor any warning is said.
  const char* warningOrError;              // "" when none is expected
  bool ok;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class LayoutFile : public testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutFile, GivesTheChipsInChannelOrder) {
  const LayoutCase& c = GetParam();
  // Problems either set error, which makes ok() false, or add warnings and leave ok() true.
  const BoardLayout layout = readBoardLayout(c.text);
  EXPECT_EQ(layout.ok(), c.ok) << layout.error;
  std::vector<std::pair<int, int>> chips;
  for (const ChipPlace& p : layout.chips) chips.emplace_back(p.module, p.chipId);
  // Chips are compared only for layouts expected to parse.
  if (c.ok) {
    EXPECT_EQ(chips, c.chips);
  }
  std::string said = layout.error;
  for (const std::string& w : layout.warnings) said += w + "\n";
  // The expected text is searched in the error and all warnings joined together.
  if (*c.warningOrError) {
    EXPECT_NE(said.find(c.warningOrError), std::string::npos) << said;
  } else {
    EXPECT_EQ(said, "");
  }
}

// Words other than Module are skipped, and the colon is optional. The module token keeps its colon
// in the message. A repeated module replaces its chips. Chips past four are dropped with a
// warning. Chip IDs outside 0 to 15 fail the whole layout, while a layout with no chip is only
// warned about.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutFile,
    testing::Values(
        LayoutCase{"OneModule", "## board\nModule 1: 0\n", {{1, 0}}, "", true},
        LayoutCase{"CommentAfterChips", "Module 2: 0 3 ## two chips\n", {{2, 0}, {2, 3}}, "", true},
        LayoutCase{
            "ModulesAccumulate", "Module 1: 0 1\r\nModule 2: 2\r\n", {{1, 0}, {1, 1}, {2, 2}}, "", true},
        LayoutCase{"OtherPairsSkipped", "Board: x Module 4 7", {{4, 7}}, "", true},
        LayoutCase{"RepeatedModuleReplaces", "Module 1: 0 1\nModule 1: 2\n", {{1, 2}}, "given again", true},
        LayoutCase{
            "FifthChipIgnored", "Module 1: 0 1 2 3 4\n", {{1, 0}, {1, 1}, {1, 2}, {1, 3}}, "at most 4", true},
        LayoutCase{"ChipNotANumber", "Module 1: 0 x1\n", {{1, 0}}, "'x1' is not a number", true},
        LayoutCase{"ModuleNotANumber", "Module one: 0\n", {}, "'one:' is not a number", true},
        LayoutCase{"NoModule", "## nothing\n", {}, "holds no chip", true},
        LayoutCase{"ChipIdTooLarge", "Module 1: 16\n", {}, "does not fit the 4-bit", false},
        LayoutCase{"NegativeChipId", "Module 1: -1\n", {}, "does not fit the 4-bit", false}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(LayoutFileOnDisk, MissingFileIsAnError) {
  // A path that cannot be read gives an error naming that path.
  const BoardLayout layout = readBoardLayoutFile("/nonexistent/board.cfg");
  EXPECT_FALSE(layout.ok());
  EXPECT_NE(layout.error.find("cannot read layout file /nonexistent/board.cfg"), std::string::npos);
}

}  // namespace
