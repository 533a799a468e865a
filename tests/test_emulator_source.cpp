// The emulator's particle source and the chip's self-trigger: particles
// reach the pixels at their bunch crossing, a chip with GateHitOr set and
// HitBus latches at 0 triggers itself as for an LV1 whose window starts at
// the hit, host LV1s find the particles of their window, and the truth
// (every particle, where its charge went) agrees with the data. Time moves
// with the command bits here (idle bits), so every case is exact; the
// free-running clock is the program test at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/A6Message.h"
#include "emulator/EmulatedBoard.h"
#include "tests/support/ChipCommandBits.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/TempFolder.h"

namespace {

using Bits = testsupport::ChipCommandBits;
using Records = std::vector<std::uint32_t>;

constexpr unsigned int kTriggerCount4 = 4u << 12;  // reg 2
constexpr unsigned int kLatency210 = 210u << 8;    // reg 25: the window starts 45 BCs before the LV1
constexpr unsigned int kGateHitOr = 0x0020;        // reg 27 bit 5
constexpr int kWindowStart = 255 - 210;

struct Event {
  unsigned int bcId;
  std::vector<std::pair<int, int>> pixels;  // (column, row) of the hits
};

// The BCs of one trigger's records: a header each, then the BC's hits.
std::vector<Event> eventsOf(const Records& records) {
  std::vector<Event> events;
  for (std::uint32_t r : records) {
    if ((r >> 16) == 0xE9) {
      events.push_back({r & 0x3FF, {}});
      continue;
    }
    if (events.empty()) {
      ADD_FAILURE() << "hit before a header";
      continue;
    }
    const int column = static_cast<int>(r >> 17);
    const int row = static_cast<int>((r >> 8) & 0x1FF);
    events.back().pixels.emplace_back(column, row);
    if ((r & 0xF) != 15) events.back().pixels.emplace_back(column, row + 1);
  }
  return events;
}

// The start-up global DACs, HitBus latch 0 in every pixel, four BCs per
// trigger, register 27 as given (GateHitOr or 0), run mode.
Bits sourceSetUp(unsigned int register27) {
  Bits bits;
  bits.writeRegister(12, 0x7800)
      .writeRegister(20, 0x0041)
      .writeRegister(22, 0x0300)
      .writeFrontEnd(std::vector<bool>(672, false))
      .writeRegister(13, 1u << (13 - 8))
      .writeRegister(27, 0x0004)
      .globalPulse()
      .writeRegister(27, register27)
      .writeRegister(13, 0)
      .writeRegister(2, kTriggerCount4)
      .writeRegister(25, kLatency210)
      .runMode();
  return bits;
}

class SourceChip : public testing::Test {
 protected:
  static SourceSettings sourceAt(double rate) {
    SourceSettings source;
    source.ratePerSecond = rate;
    return source;
  }
  explicit SourceChip(double rate) : board({{1, 0}}, log, AnalogSettings{}, sourceAt(rate)) {
    board.onParticle = [this](const Particle& p, int fired) { truth.push_back({p, fired}); };
    send(sourceSetUp(0));
    truth.clear();
  }
  std::vector<BoardReply> send(const Bits& bits) {
    const std::vector<unsigned char> bytes = bits.bytes();
    A6Message message(0xA6);
    message.mCommandID = 1;
    message.setPayload(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
    return board.answerCommandMessage(message);
  }
  // `messages` messages of 2,040 idle bits each: the time the source runs.
  std::vector<Records> idle(int messages) {
    std::vector<Records> data;
    for (int m = 0; m < messages; ++m)
      for (BoardReply& reply : send(Bits().idle(255 * 8))) data.push_back(std::move(reply.records));
    return data;
  }

  struct Truth {
    Particle particle;
    int fired;
  };
  std::ostringstream sink;
  EmulatorLog log{sink, sink, EmulatorLog::kQuiet};
  EmulatedBoard board;
  std::vector<Truth> truth;
};

class SelfTriggeredChip : public SourceChip {
 protected:
  SelfTriggeredChip() : SourceChip(50e3) {
    send(Bits().writeRegister(27, kGateHitOr));
    truth.clear();
  }
};

// One self-trigger per particle that fired a pixel (a particle inside the
// window of the one before triggers nothing more); its window starts at
// the particle's BC, and the hits are exactly the pixels the particle's
// charge reached and fired. Clusters of one and of several pixels form.
TEST_F(SelfTriggeredChip, TriggersOnceForEachParticleWithItsCluster) {
  const std::vector<Records> data = idle(100);  // 204,000 BCs, about 255 particles
  std::vector<const Truth*> triggering;
  long long covered = -1;
  for (const Truth& t : truth) {
    if (t.fired == 0 || t.particle.bunchCrossing < covered) continue;
    triggering.push_back(&t);
    covered = t.particle.bunchCrossing + 4;
  }
  ASSERT_GT(truth.size(), 150u);
  ASSERT_EQ(data.size(), triggering.size()) << truth.size() << " particles";
  std::map<std::size_t, int> clusterSizes;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const Particle& p = triggering[i]->particle;
    const std::vector<Event> events = eventsOf(data[i]);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].bcId, static_cast<unsigned int>(p.bunchCrossing % 1024)) << "particle " << p.index;
    std::set<std::pair<int, int>> reached;
    for (const Particle::Share& s : p.shares) reached.insert({s.column, s.row});
    for (const auto& pixel : events[0].pixels)
      EXPECT_TRUE(reached.count(pixel)) << "particle " << p.index << " pixel " << pixel.first << ":" << pixel.second;
    if (events[1].pixels.empty() && events[2].pixels.empty() && events[3].pixels.empty()) {
      EXPECT_EQ(static_cast<int>(events[0].pixels.size()), triggering[i]->fired) << "particle " << p.index;
      ++clusterSizes[events[0].pixels.size()];
    }
  }
  EXPECT_GT(clusterSizes[1], static_cast<int>(data.size()) / 5);
  int several = 0;
  for (const auto& [size, count] : clusterSizes) several += size >= 2 ? count : 0;
  EXPECT_GT(several, static_cast<int>(data.size()) / 10);
}

// Without GateHitOr the chip waits for the host: an LV1 reads out the hits
// of the particles whose BC lies in its window, and nothing else.
class HostTriggeredChip : public SourceChip {
 protected:
  HostTriggeredChip() : SourceChip(5e6) {}
};

TEST_F(HostTriggeredChip, LevelOneFindsTheParticlesOfItsWindow) {
  int compared = 0, withHits = 0;
  for (int k = 0; k < 100; ++k) {
    const std::size_t before = truth.size();
    const long long start = board.mBunchCrossing;
    std::vector<BoardReply> replies = send(Bits().idle(300).lv1());
    ASSERT_EQ(replies.size(), 1u) << "one LV1, one reply";
    const long long lv1 = start + 304;  // its last bit
    int fired = 0;
    for (std::size_t i = before; i < truth.size(); ++i) {
      const long long bc = truth[i].particle.bunchCrossing;
      if (bc < lv1 - kWindowStart || bc >= lv1 - kWindowStart + 4) continue;
      fired += truth[i].fired;
    }
    int found = 0;
    for (const Event& event : eventsOf(replies[0].records)) found += static_cast<int>(event.pixels.size());
    // Two particles of one BC firing one pixel give one hit: rare here.
    EXPECT_LE(found, fired);
    EXPECT_GE(found, fired - 1);
    ++compared;
    withHits += found > 0;
  }
  EXPECT_EQ(compared, 100);
  EXPECT_GT(withHits, 20) << "at 5 MHz about 0.5 particles per window of four BCs";
}

#ifdef FEI4_BOARD_EMULATOR_PATH
// The program with its free-running clock: particles arrive while the host
// sends nothing, the self-triggered data reach it (dense, channel 0), and
// the truth file lists the particles, about the rate times the run.
TEST(SourceProgram, SelfTriggersArriveWhileTheHostIsQuietAndTheTruthListsEveryParticle) {
  testsupport::TempFolder folder;
  const std::string truthPath = folder.path() + "/truth.tsv";
  const auto started = std::chrono::steady_clock::now();
  testsupport::EmulatorProcess emulator(
      FEI4_BOARD_EMULATOR_PATH,
      testsupport::withFreePorts({"--source-rate", "2000", "--truth-file", truthPath, "-q"}));
  ASSERT_TRUE(emulator.listening()) << emulator.err();
  const testsupport::OwnedFd host = testsupport::connectTo(emulator.tcpPort());
  ASSERT_TRUE(testsupport::sendAll(host.get(), {0xA6, 0x20, 0x01, 0x01}));
  ASSERT_TRUE(testsupport::sendAll(host.get(), sourceSetUp(kGateHitOr).message()));
  // Dense messages until 50 headers (a dozen self-triggers) came.
  std::vector<unsigned char> stream;
  int headers = 0;
  std::size_t at = 0;
  while (headers < 50) {
    const std::vector<unsigned char> some = testsupport::receiveSome(host.get());
    ASSERT_FALSE(some.empty()) << "no self-triggered data after " << headers << " headers";
    stream.insert(stream.end(), some.begin(), some.end());
    while (stream.size() - at >= 3 && stream.size() - at >= 3u + stream[at + 2]) {
      ASSERT_EQ(stream[at], 0xDA);
      ASSERT_EQ(stream[at + 1], 0);
      for (std::size_t i = 0; i < stream[at + 2]; i += 3) headers += stream[at + 3 + i] == 0xE9;
      at += 3u + stream[at + 2];
    }
  }
  EXPECT_EQ(headers % 4, 0) << "four BCs per self-trigger";
  const testsupport::ProcessResult stopped = emulator.stop();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(stopped.exitStatus, 0);
  std::ifstream truthFile(truthPath);
  std::string line;
  ASSERT_TRUE(std::getline(truthFile, line));
  EXPECT_EQ(line.rfind("# particle\tchannel\tbunch_crossing\tbcid\tx_um\ty_um\tcolumn\trow\tcharge_e", 0), 0u);
  int particles = 0;
  while (std::getline(truthFile, line)) ++particles;
  EXPECT_GT(particles, 12);
  EXPECT_LT(particles, 2000 * seconds * 1.2 + 50) << seconds << " s";
}

// A rate no machine keeps up with: the emulator leaves particles out and
// says so, and still stops at once when asked.
TEST(SourceProgram, TooHighARateLeavesParticlesOutAndStillStops) {
  testsupport::EmulatorProcess emulator(FEI4_BOARD_EMULATOR_PATH,
                                        testsupport::withFreePorts({"--source-rate", "1e8"}));
  ASSERT_TRUE(emulator.listening()) << emulator.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const testsupport::ProcessResult stopped = emulator.stop();
  ASSERT_TRUE(stopped.exited) << "killed after the stop's time-out";
  EXPECT_EQ(stopped.exitStatus, 0);
  EXPECT_NE(stopped.err.find("particle source: the emulator cannot keep up with the rate"), std::string::npos)
      << stopped.err;
  EXPECT_NE(stopped.out.find("s of source time left out (the emulator could not keep up)"), std::string::npos)
      << stopped.out;
}
#endif

}  // namespace
