// The command-controller start program end to end, as a process. The board's
// command port (24) is privileged, so these tests move into a network
// namespace of their own, where a fake board can take that port on loopback
// without touching the machine's network.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "daq/System.h"
#include "tests/support/FakeCommandBoard.h"
#include "tests/support/Process.h"

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::FakeCommandBoard;

namespace {

constexpr int kBoardCommandPort = 24;

// Moves the test into a private network namespace where the compiled-in
// board address is reachable on loopback; false and the reason otherwise.
bool inPrivateNetworkWithBoardAddress(std::string* whyNot) {
  if (!testsupport::enterPrivateNetworkNamespace(whyNot)) return false;
  if (std::string(FEI4_BOARD_ADDRESS).rfind("127.", 0) == 0) return true;
  *whyNot = "the program is built for board address " FEI4_BOARD_ADDRESS ", not a loopback one";
  return false;
}

// What the program prints first: the layout of one module (1) with one chip (0).
std::string layoutText() {
  System system;
  int module = 1;
  int chip = 0;
  system.createModules(&module, 1);
  system.createChips(module, &chip, 1);
  std::ostringstream out;
  system.print(out);
  return out.str();
}

// Positions of the lines in text, in order; npos for one not found after the
// previous.
std::vector<std::size_t> positionsInOrder(const std::string& text, const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  std::size_t from = 0;
  for (const std::string& line : lines) {
    const std::size_t at = text.find(line, from);
    found.push_back(at);
    if (at != std::string::npos) from = at + line.size();
  }
  return found;
}

const Bytes kEnableDoutThenRunMode = {
    0xA6, 0x01, 0x05, 0xB4, 0x10, 0x28, 0x4C, 0x82,  // register 20 = 0x2641
    0xA6, 0x01, 0x05, 0xB4, 0x10, 0x02, 0x00, 0x00,  // register 1 = 0
    0xA6, 0x01, 0x05, 0xB4, 0x50, 0x70, 0x00, 0x00,  // run mode
};

TEST(Tollan, BringsTheChipIntoRunModeWhateverTheArguments) {
  std::string why;
  if (!inPrivateNetworkWithBoardAddress(&why)) GTEST_SKIP() << why;
  const std::vector<std::vector<std::string>> argumentLists = {{}, {"--help", "192.168.0.1", "99"}};
  for (const auto& args : argumentLists) {
    SCOPED_TRACE(testing::Message() << args.size() << " arguments");
    FakeCommandBoard board(kBoardCommandPort, FEI4_BOARD_ADDRESS);
    ASSERT_TRUE(board.listening()) << board.whyNotListening();
    const auto run = testsupport::runProcess(FEI4_TOLLAN_PATH, args, 20s);
    ASSERT_TRUE(run.exited) << "timed out: " << run.timedOut << ", signal " << run.signal;
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(board.bytesOnceClosed(), kEnableDoutThenRunMode);
    EXPECT_EQ(board.connectionsAccepted(), 1);
    EXPECT_EQ(run.out.rfind(layoutText(), 0), 0u) << run.out;
    for (std::size_t at : positionsInOrder(
             run.out, {"DaqControllerN::initialize()\n", "Create communication buffer (TCP) size=10000\n",
                       "DaqControllerN::configure()\n", "--CMD >> Write Register\n",
                       "--CMD >> Write Register\n", "--CMD >> Set RunMode\n"}))
      EXPECT_NE(at, std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

TEST(Tollan, WithNoBoardListeningReportsTheConnectionErrorAndExits255) {
  std::string why;
  if (!inPrivateNetworkWithBoardAddress(&why)) GTEST_SKIP() << why;
  const auto run = testsupport::runProcess(FEI4_TOLLAN_PATH, {}, 20s);
  ASSERT_TRUE(run.exited) << "timed out: " << run.timedOut << ", signal " << run.signal;
  EXPECT_EQ(run.exitStatus, 255);
  EXPECT_EQ(run.out.rfind(layoutText(), 0), 0u) << run.out;
  EXPECT_NE(run.out.find("DaqControllerN::configure()\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("--CMD >> "), std::string::npos) << run.out;
  // The socket layer's message, then where the board was looked for.
  EXPECT_NE(run.err.find("Could not connect socket to any address\n"
                         "tollan: no connection to the readout board at " FEI4_BOARD_ADDRESS ", TCP port 24\n"),
            std::string::npos)
      << run.err;
}

}  // namespace
