// The data reader end to end: a DaqControllerN against the board-emulator
// program, digital injection of chosen pixels, triggers sent as raw chip
// command bits, and the reader on the controller's command link. Every
// enabled pixel comes back once per injection in the right event, with the
// trigger's LV1ID and consecutive BCIDs; the fault knobs on the data path
// end a read in bounded time with what really came, reported.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "daq/DaqControllerN.h"
#include "data/DataReader.h"
#include "tests/support/ChipCommandBits.h"
#include "tests/support/ControllerFixtures.h"

namespace {

using Bits = testsupport::ChipCommandBits;
using fei4::ReadEnd;
using namespace std::chrono_literals;

constexpr int kTotCode = 10;             // calibration pulse width 11, HitDiscCnfg 0
constexpr unsigned int kLatency = 210u << 8;
constexpr unsigned int kPulseWidth = 11u << 3;
constexpr unsigned int kDigitalInjection = 0x0400;

struct Pixel {
  int column, row;
};
// In double column 0: both columns, both ends, a pair sharing a record.
const std::vector<Pixel> kEnabled = {{1, 1}, {1, 2}, {1, 5}, {1, 336}, {2, 1}, {2, 100}, {2, 336}};

// The 672 shift-register bits of DC 0 in wire order: the first bit sent
// ends at position 671; positions 0-335 are column 1 from row 336 down,
// 336-671 column 2 from row 1 up.
std::vector<bool> injectionMask() {
  std::vector<bool> wire(672, false);
  for (const Pixel& p : kEnabled) {
    const int position = p.column == 1 ? 336 - p.row : 335 + p.row;
    wire[static_cast<std::size_t>(671 - position)] = true;
  }
  return wire;
}

class DataPath : public ::testing::Test {
 protected:
  void start(std::vector<std::string> knobs, int triggerCount) {
    ASSERT_TRUE(board.connect(FEI4_BOARD_EMULATOR_PATH, std::move(knobs), 2000));
    // One message: DC 0 selected, its mask shifted in, the trigger window,
    // digital injection, run mode. The latches keep their power-up values.
    send(Bits()
             .writeRegister(22, 0)
             .writeFrontEnd(injectionMask())
             .writeRegister(2, static_cast<unsigned int>(triggerCount) << 12)
             .writeRegister(25, kLatency)
             .writeRegister(26, kPulseWidth)
             .writeRegister(21, kDigitalInjection)
             .runMode());
  }
  // `injections` times CAL, 40 idle crossings, LV1, in one message.
  void inject(int injections) {
    Bits bits;
    for (int k = 0; k < injections; ++k) bits.cal().idle(40).lv1();
    send(bits);
  }
  void send(const Bits& bits) {
    std::vector<unsigned char> bytes = bits.bytes();
    ASSERT_LE(bytes.size(), 255u);
    ASSERT_EQ(board.daq.sendCommand(1, static_cast<int>(bytes.size()), reinterpret_cast<char*>(bytes.data())), 0);
  }
  fei4::CollectedData collect(std::uint64_t headers, std::chrono::milliseconds replyTimeout = 2000ms) {
    fei4::CommandLinkSource source(board.daq.mTcpComm);
    fei4::DataReader reader(source, {replyTimeout, 50ms});
    return reader.collect(headers);
  }

  testsupport::VerbosityScope verbosity{VerbosityLevel::kProgress};
  testsupport::ControllerWithEmulator<DaqControllerN> board;
};

using HitKey = std::tuple<int, int, int, unsigned>;  // column, row, tot, event

// The enabled pixels in each of the given events.
std::multiset<HitKey> injectedHits(const std::vector<unsigned>& events) {
  std::multiset<HitKey> hits;
  for (const unsigned event : events) {
    for (const Pixel& p : kEnabled) hits.insert({p.column, p.row, kTotCode, event});
  }
  return hits;
}

std::multiset<HitKey> hitsOf(const fei4::CollectedData& data) {
  std::multiset<HitKey> hits;
  for (const fei4::CollectedHit& h : data.hits) hits.insert({h.column, h.row, h.tot, h.event});
  return hits;
}

TEST_F(DataPath, DigitalInjectionGivesEveryEnabledPixelOncePerTrigger) {
  constexpr int kCrossings = 4, kInjections = 5;
  start({}, kCrossings);
  inject(kInjections);
  const fei4::CollectedData data = collect(kCrossings * kInjections);
  ASSERT_EQ(data.summary.end, ReadEnd::Complete) << data.summary.message;
  ASSERT_EQ(data.events.size(), static_cast<std::size_t>(kCrossings * kInjections));
  std::vector<unsigned> firstCrossings;
  for (int k = 0; k < kInjections; ++k) {
    firstCrossings.push_back(static_cast<unsigned>(k * kCrossings));
    for (int j = 0; j < kCrossings; ++j) {
      const fei4::EventHeader& e = data.events[static_cast<std::size_t>(k * kCrossings + j)];
      EXPECT_EQ(e.lv1id, k) << "trigger " << k << " crossing " << j;
      const fei4::EventHeader& first = data.events[static_cast<std::size_t>(k * kCrossings)];
      EXPECT_EQ(e.bcid, (first.bcid + j) % 1024) << "trigger " << k << " crossing " << j;
    }
  }
  EXPECT_EQ(hitsOf(data), injectedHits(firstCrossings));
  EXPECT_EQ(data.hitsBeforeFirstHeader, 0u);
  EXPECT_EQ(data.summary.fillerNotZero, 0u);
  EXPECT_EQ(data.summary.counts.of(fei4::RecordKind::Service), 0u);
  // The link is left clean: a register read after the data gets its answer.
  EXPECT_EQ(board.daq.readRegister(0, 25), static_cast<int>(kLatency));
}

// Dropped trigger replies: the read waits the reply time-out and no longer,
// and gives exactly the triggers that came.
TEST_F(DataPath, DroppedTriggerDataEndsTheReadAtTheTimeOut) {
  start({"--drop-every", "2"}, 1);
  inject(4);
  const fei4::CollectedData data = collect(4, 300ms);
  EXPECT_EQ(data.summary.end, ReadEnd::TimedOut);
  EXPECT_NE(data.summary.message.find("2 of 4 data headers"), std::string::npos) << data.summary.message;
  ASSERT_EQ(data.events.size(), 2u);
  EXPECT_EQ(data.events[0].lv1id, 0);
  EXPECT_EQ(data.events[1].lv1id, 2);
  EXPECT_EQ(hitsOf(data), injectedHits({0, 1}));
}

// Late data: a read whose time-out is shorter gives up with nothing, and
// the next one gets all of it.
TEST_F(DataPath, DelayedTriggerDataIsReadWholeByTheNextRead) {
  start({"--delay-ms", "400"}, 2);
  inject(3);
  const fei4::CollectedData early = collect(6, 100ms);
  EXPECT_EQ(early.summary.end, ReadEnd::TimedOut);
  EXPECT_EQ(early.summary.dataHeaders, 0u);
  const fei4::CollectedData late = collect(6);
  EXPECT_EQ(late.summary.end, ReadEnd::Complete) << late.summary.message;
  EXPECT_EQ(hitsOf(late), injectedHits({0, 2, 4}));
}

// The board closes the link after the trigger message's answers: the read
// ends at once with everything that was sent, and says the link closed.
TEST_F(DataPath, ClosedLinkEndsTheReadWithWhatCame) {
  start({"--close-after", "2"}, 1);
  inject(3);
  const fei4::CollectedData data = collect(4);
  EXPECT_EQ(data.summary.end, ReadEnd::Closed);
  EXPECT_EQ(data.summary.dataHeaders, 3u);
  EXPECT_EQ(data.summary.cutRecordBytes, 0u);
  EXPECT_NE(data.summary.message.find("3 of 4 data headers"), std::string::npos) << data.summary.message;
  EXPECT_EQ(hitsOf(data), injectedHits({0, 1, 2}));
}

}  // namespace
