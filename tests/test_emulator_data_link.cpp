// Trigger data on the command link of the served board: every record as a
// message header with its filler bytes, whole even when a host sends much
// before it reads, and the fault knobs acting on data replies.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/EmulatedBoard.h"
#include "emulator/EmulatorServer.h"
#include "tests/support/ChipCommandBits.h"
#include "tests/support/LoopbackSockets.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Bits = testsupport::ChipCommandBits;

// Global register values from the chip's field layout.
constexpr unsigned int kTriggerCountOne = 0x1000;    // reg 2: Trig_Count 1
constexpr unsigned int kLatency210 = 210u << 8;      // reg 25: Trig_Lat
constexpr unsigned int kCalPulseWidth11 = 11u << 3;  // reg 26
constexpr unsigned int kDigitalInjection = 0x0400;   // reg 21: DIGHITIN_SEL
constexpr unsigned int kAllDoubleColumns = 0x0300;   // reg 22: Colpr_Mode 3

// Every DC's shift register all ones, digital injection of every pixel,
// one BC per trigger, run mode; for the chips that take `chipId`.
Bytes digitalInjectionSetUp(int chipId = 0) {
  return Bits(chipId)
      .writeRegister(22, kAllDoubleColumns)
      .writeFrontEnd(std::vector<bool>(672, true))
      .writeRegister(2, kTriggerCountOne)
      .writeRegister(25, kLatency210)
      .writeRegister(26, kCalPulseWidth11)
      .writeRegister(21, kDigitalInjection)
      .runMode()
      .message();
}

Bytes injectAndTrigger() { return Bits().cal().idle(40).lv1().message(); }

// A host end of the command link that reads records: three header bytes,
// then as many filler bytes as the third says.
class RecordReader {
 public:
  explicit RecordReader(int port) : mFd(testsupport::connectTo(port)) {}

  void send(const Bytes& bytes) const { ASSERT_TRUE(testsupport::sendAll(mFd.get(), bytes)); }
  // The next record, or none when the time-out passed or the board closed.
  std::optional<std::uint32_t> next() {
    if (!fill(3)) return std::nullopt;
    const std::uint32_t record = (static_cast<std::uint32_t>(mBytes[mAt]) << 16) |
                                 (static_cast<std::uint32_t>(mBytes[mAt + 1]) << 8) | mBytes[mAt + 2];
    const std::size_t filler = mBytes[mAt + 2];
    if (!fill(3 + filler)) return std::nullopt;
    for (std::size_t i = 0; i < filler; ++i)
      if (mBytes[mAt + 3 + i] != 0) ++fillerNotZero;
    mAt += 3 + filler;
    return record;
  }
  void setTimeout(int ms) { testsupport::setTimeouts(mFd.get(), std::chrono::milliseconds(ms)); }

  unsigned long fillerNotZero = 0;

 private:
  bool fill(std::size_t n) {
    if (mAt > (1u << 16)) {
      mBytes.erase(mBytes.begin(), mBytes.begin() + static_cast<long>(mAt));
      mAt = 0;
    }
    while (mBytes.size() - mAt < n) {
      const Bytes some = testsupport::receiveSome(mFd.get());
      if (some.empty()) return false;
      mBytes.insert(mBytes.end(), some.begin(), some.end());
    }
    return true;
  }

  testsupport::OwnedFd mFd;
  Bytes mBytes;
  std::size_t mAt = 0;
};

bool isHeader(std::uint32_t record) { return (record >> 16) == 0xE9; }
unsigned int lv1IdOf(std::uint32_t header) { return (header >> 10) & 0x1F; }

class ServedChip : public testing::Test {
 protected:
  explicit ServedChip(std::vector<ChipPlace> layout = {{1, 0}}) : board(layout, log) {}
  void start(FaultKnobs faults = {}) {
    server = std::make_unique<EmulatorServer>(board, log, faults);
    std::string error;
    ASSERT_TRUE(server->open("127.0.0.1", 0, 0, error)) << error;
    thread = std::thread([this] { server->run(); });
  }
  void TearDown() override {
    if (!thread.joinable()) return;
    server->stop();
    thread.join();
  }

  std::ostringstream out;
  std::ostringstream err;
  EmulatorLog log{out, err, EmulatorLog::kQuiet};
  EmulatedBoard board;
  std::unique_ptr<EmulatorServer> server;
  std::thread thread;
};

// Ten full-matrix injections sent before reading a byte: some 20 MB of
// answers, more than the board holds before it stops reading. Every record
// arrives, in order, with zero filler.
TEST_F(ServedChip, FullMatrixInjectionsArriveWholeWhenTheHostReadsLate) {
  start();
  RecordReader host(server->tcpPort());
  host.send(digitalInjectionSetUp());
  constexpr int kTriggers = 10;
  for (int k = 0; k < kTriggers; ++k) host.send(injectAndTrigger());
  constexpr int kRecordsPerTrigger = 80 * 336 / 2;  // rows 1+2, 3+4, ... share a record
  for (int k = 0; k < kTriggers; ++k) {
    const std::optional<std::uint32_t> header = host.next();
    ASSERT_TRUE(header) << "trigger " << k;
    ASSERT_TRUE(isHeader(*header));
    EXPECT_EQ(lv1IdOf(*header), static_cast<unsigned int>(k));
    for (int i = 0; i < kRecordsPerTrigger; ++i) {
      const std::optional<std::uint32_t> record = host.next();
      ASSERT_TRUE(record) << "trigger " << k << " record " << i;
      ASSERT_EQ(*record & 0xFF, 0xAAu) << "ToT code 10 for both rows";
    }
  }
  EXPECT_EQ(host.fillerNotZero, 0u);
  host.setTimeout(200);
  EXPECT_FALSE(host.next()) << "nothing more";
}

// One trigger's data is one reply for the drop knob: replies 2 and 4 go.
TEST_F(ServedChip, DropKnobLeavesOutWholeTriggers) {
  FaultKnobs faults;
  faults.dropEvery = 2;
  start(faults);
  RecordReader host(server->tcpPort());
  host.send(Bits().writeRegister(2, kTriggerCountOne).writeRegister(25, kLatency210).runMode().message());
  for (int k = 0; k < 4; ++k) host.send(Bits().lv1().message());
  std::vector<unsigned int> lv1Ids;
  host.setTimeout(500);
  while (const std::optional<std::uint32_t> record = host.next()) {
    ASSERT_TRUE(isHeader(*record)) << "no hits without an injection";
    lv1Ids.push_back(lv1IdOf(*record));
  }
  EXPECT_EQ(lv1Ids, (std::vector<unsigned int>{0, 2}));
}

// The close knob closes only once the last message's data is sent.
TEST_F(ServedChip, CloseKnobSendsTheLastMessagesDataFirst) {
  FaultKnobs faults;
  faults.closeAfter = 2;
  start(faults);
  RecordReader host(server->tcpPort());
  host.send(digitalInjectionSetUp());
  host.send(injectAndTrigger());
  int records = 0;
  while (host.next()) ++records;
  EXPECT_EQ(records, 1 + 80 * 336 / 2);
}

// A two-chip module configured by one command stream with the broadcast
// chip ID, the data switched to dense messages on the command link.
class ServedModule : public ServedChip {
 protected:
  ServedModule() : ServedChip({{1, 0}, {1, 1}}) {}
};

// Every dense message starts 0xDA, names a channel, holds 1 to 85 whole
// records of it; a reply's records fill messages of 85 before the last.
// Each chip's trigger comes whole on its own channel; a register read in
// between keeps the one-record messages.
TEST_F(ServedModule, BroadcastSetUpAndDenseDataNameEachChipsChannel) {
  start();
  const testsupport::OwnedFd host = testsupport::connectTo(server->tcpPort());
  const auto sendBytes = [&](const Bytes& bytes) { ASSERT_TRUE(testsupport::sendAll(host.get(), bytes)); };
  sendBytes({0xA6, 0x20, 0x01, 0x01});  // dense data on
  constexpr int kBroadcast = 8;
  sendBytes(digitalInjectionSetUp(kBroadcast));
  sendBytes(Bits(1).writeRegister(23, 0xFFFF).message());  // chip 1 only: DCs 0-15 off
  sendBytes(injectAndTrigger());
  sendBytes(Bits(0).readRegister(2).message());

  const std::size_t expected[2] = {1 + 40 * 336, 1 + 24 * 336};
  std::vector<std::uint32_t> records[2];
  int messages[2] = {0, 0};
  int shortMessages[2] = {0, 0};
  Bytes stream;
  std::size_t at = 0;
  const auto have = [&](std::size_t n) {
    while (stream.size() - at < n) {
      const Bytes some = testsupport::receiveSome(host.get());
      if (some.empty()) return false;
      stream.insert(stream.end(), some.begin(), some.end());
    }
    return true;
  };
  while (records[0].size() < expected[0] || records[1].size() < expected[1]) {
    ASSERT_TRUE(have(3)) << "records so far " << records[0].size() << ", " << records[1].size();
    ASSERT_EQ(stream[at], 0xDA) << "byte " << at;
    const unsigned int channel = stream[at + 1];
    const std::size_t size = stream[at + 2];
    ASSERT_LT(channel, 2u);
    ASSERT_TRUE(size % 3 == 0 && size >= 3 && size <= 255) << size;
    ASSERT_TRUE(have(3 + size));
    for (std::size_t i = 0; i < size; i += 3)
      records[channel].push_back((static_cast<std::uint32_t>(stream[at + 3 + i]) << 16) |
                                 (static_cast<std::uint32_t>(stream[at + 4 + i]) << 8) | stream[at + 5 + i]);
    ++messages[channel];
    if (size < 255) ++shortMessages[channel];
    at += 3 + size;
  }
  for (int channel = 0; channel < 2; ++channel) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    ASSERT_EQ(records[channel].size(), expected[channel]);
    EXPECT_TRUE(isHeader(records[channel][0]));
    EXPECT_EQ(messages[channel], static_cast<int>((expected[channel] + 84) / 85));
    EXPECT_LE(shortMessages[channel], 1);
    for (std::size_t i = 1; i < records[channel].size(); ++i)
      ASSERT_EQ(records[channel][i] & 0xFF, 0xAAu) << "hit record " << i;
  }
  // The register read: EA 00 02 + 2 filler bytes, EC 10 00 (the broadcast
  // Trig_Count 1) + 0 filler bytes.
  ASSERT_TRUE(have(8));
  EXPECT_EQ((Bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at) + 8)),
            (Bytes{0xEA, 0x00, 0x02, 0x00, 0x00, 0xEC, 0x10, 0x00}));
}

}  // namespace
