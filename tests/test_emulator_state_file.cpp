// The board-emulator's state file: what the chips hold (global registers,
// pixel latches, shift registers, mode), written as JSON at start, on
// SIGUSR1 and at the end, so that a test compares a chip with what a host
// meant to write. The expectations come from the commands sent, written
// with the chip's documented register fields and shift-register order.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChipCommandBits.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/Process.h"
#include "tests/support/TempFolder.h"

#ifdef FEI4_BOARD_EMULATOR_PATH

namespace {

using Bits = testsupport::ChipCommandBits;
using json = nlohmann::json;

const char kEmulator[] = FEI4_BOARD_EMULATOR_PATH;
constexpr int kRows = 336;

// The state file once it holds dump number `dump` or a later one; null
// when that does not happen within five seconds.
json waitForDump(const std::string& path, int dump) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(path);
    if (in) {
      const json state = json::parse(in, nullptr, false);
      if (!state.is_discarded() && state.value("dump", 0) >= dump) return state;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

// The host's side of the command link.
class CommandHost {
 public:
  explicit CommandHost(int port) : mFd(testsupport::connectTo(port)) {}
  void send(const Bits& bits) { ASSERT_TRUE(testsupport::sendAll(mFd.get(), bits.message())); }
  // Reads register 2 of chip 0 (0 in these tests) and waits for the
  // answer, EA 00 02 + 2 filler bytes and EC 00 00: everything sent before
  // it has then been carried out.
  void sync() {
    send(Bits(0).readRegister(2));
    std::size_t got = 0;
    while (got < 8) {
      const std::vector<unsigned char> some = testsupport::receiveSome(mFd.get());
      ASSERT_FALSE(some.empty()) << "no answer to the register read";
      got += some.size();
    }
  }

 private:
  testsupport::OwnedFd mFd;
};

// Register 13 bit 13-k strobes latch k; register 27 bit 2 is Latch_En;
// register 22 Colpr_Mode 0 with the address reversed in bits 7:2.
constexpr int kPixelStrobes = 13, kColumnPair = 22, kControl = 27;
unsigned int strobeOf(int latch) { return 1u << (13 - latch); }
unsigned int columnPairAddress(int dc) {
  unsigned int reversed = 0;
  for (int bit = 0; bit < 6; ++bit) reversed |= ((static_cast<unsigned int>(dc) >> bit) & 1u) << (5 - bit);
  return reversed << 2;
}

// One latch of one double column loaded from the wire bits, as a host does.
Bits latchWrite(int chipId, int dc, int latch, const std::vector<bool>& wireBits) {
  Bits bits(chipId);
  bits.writeRegister(kColumnPair, columnPairAddress(dc))
      .writeFrontEnd(wireBits)
      .writeRegister(kPixelStrobes, strobeOf(latch))
      .writeRegister(kControl, 0x0004)
      .globalPulse()
      .writeRegister(kControl, 0)
      .writeRegister(kPixelStrobes, 0);
  return bits;
}

// The state file's bit of pixel (column, row) in a plane.
char bitOf(const json& plane, int column, int row) {
  return plane.at(static_cast<std::size_t>(column - 1)).get<std::string>().at(static_cast<std::size_t>(row - 1));
}

// The i-th wire bit of a DC lands in the right column from row 336 down,
// then in the left column from row 1 up.
std::pair<int, int> wirePixel(int dc, int i) {
  if (i < kRows) return {2 * dc + 2, kRows - i};
  return {2 * dc + 1, i - kRows + 1};
}

TEST(EmulatorStateFile, ShowsRegistersLatchesAndModeAsTheHostLeftThem) {
  testsupport::TempFolder folder;
  const std::string layout = folder.write("layout.cfg", "Module 1: 0 3\n");
  const std::string stateFile = folder.path() + "/state.json";
  testsupport::EmulatorProcess emulator(
      kEmulator, testsupport::withFreePorts({"--layout", layout, "--state-file", stateFile, "-q"}));
  ASSERT_TRUE(emulator.listening()) << emulator.err();

  const json start = waitForDump(stateFile, 1);
  ASSERT_FALSE(start.is_null());
  EXPECT_EQ(start["reason"], "start");
  EXPECT_EQ(start["chips"][1]["pixels"]["tdac"][0][0], 16) << "power-up TDAC";

  // Chip 3 (channel 1): a random Enable pattern and TDAC 0 in DC 5 (its
  // MSB latch cleared), a register, run mode. Chip 0 is left alone.
  std::mt19937 rng(5);
  std::vector<bool> enable(2 * kRows);
  for (std::size_t i = 0; i < enable.size(); ++i) enable[i] = (rng() & 1u) != 0;
  CommandHost host(emulator.tcpPort());
  host.send(Bits(3).writeRegister(29, 0x0007));
  host.send(latchWrite(3, 5, 1, std::vector<bool>(2 * kRows, false)));
  host.send(latchWrite(3, 5, 0, enable));
  host.send(Bits(3).runMode());
  ASSERT_NO_FATAL_FAILURE(host.sync());

  ASSERT_EQ(kill(emulator.pid(), SIGUSR1), 0);
  const json asked = waitForDump(stateFile, 2);
  ASSERT_FALSE(asked.is_null()) << "no dump after SIGUSR1";
  EXPECT_EQ(asked["reason"], "signal");
  EXPECT_EQ(asked["firmware"]["dense_data"], false);
  const json& untouched = asked["chips"][0];
  const json& chip = asked["chips"][1];
  EXPECT_EQ(untouched["chip_id"], 0);
  EXPECT_EQ(chip["chip_id"], 3);
  EXPECT_EQ(chip["channel"], 1);
  EXPECT_EQ(chip["mode"], "run");
  EXPECT_EQ(untouched["mode"], "configuration");
  EXPECT_EQ(chip["registers"][29], 7);
  EXPECT_EQ(untouched["registers"][29], 0);
  int wrong = 0;
  for (int i = 0; i < 2 * kRows; ++i) {
    const auto [column, row] = wirePixel(5, i);
    const char want = enable[static_cast<std::size_t>(i)] ? '1' : '0';
    if (bitOf(chip["pixels"]["enable"], column, row) != want) ++wrong;
    // The shift register still holds the last pattern written.
    if (bitOf(chip["pixels"]["shift_register"], column, row) != want) ++wrong;
    if (chip["pixels"]["tdac"][column - 1][row - 1] != 0) ++wrong;
    if (bitOf(untouched["pixels"]["enable"], column, row) != '1') ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  // Outside DC 5 the latches keep their power-up values.
  EXPECT_EQ(bitOf(chip["pixels"]["enable"], 13, 1), '1');
  EXPECT_EQ(chip["pixels"]["tdac"][12][0], 16);
  EXPECT_EQ(chip["pixels"]["fdac"][10][0], 8);

  // The last dump comes at the end and holds what arrived after the signal.
  host.send(Bits(0).writeRegister(30, 0x1234));
  ASSERT_NO_FATAL_FAILURE(host.sync());
  const testsupport::ProcessResult stopped = emulator.stop();
  EXPECT_EQ(stopped.exitStatus, 0);
  const json last = waitForDump(stateFile, 3);
  ASSERT_FALSE(last.is_null());
  EXPECT_EQ(last["reason"], "exit");
  EXPECT_EQ(last["chips"][0]["registers"][30], 0x1234);
}

// A path the emulator cannot write stops it at start, before it serves.
TEST(EmulatorStateFile, UnwritablePathIsRefusedAtStart) {
  const testsupport::ProcessResult r = testsupport::runProcess(
      kEmulator, testsupport::withFreePorts({"--state-file", "/nonexistent-folder/state.json"}),
      std::chrono::seconds(10));
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.err.find("cannot create /nonexistent-folder/state.json"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("listening"), std::string::npos);
}

}  // namespace

#endif
