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
// one BC per trigger, run mode.
Bytes digitalInjectionSetUp() {
  return Bits()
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
  EmulatedBoard board{{{1, 0}}, log};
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

}  // namespace
