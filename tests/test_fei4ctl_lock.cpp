// One operating client per board: while one fei4ctl scans, a second one on
// the same board is refused, naming the first; a status over the register
// link still runs beside it. The lock files go to a folder of the test's
// own (FEI4_LOCK_DIR).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/EmulatorProcess.h"
#include "tests/support/Process.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::EmulatorProcess;
using testsupport::ProcessResult;

constexpr char kBoard[] = "127.0.0.2";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Fei4ctlLock, SecondClientIsRefusedNamingTheScanThatHoldsTheBoard) {
  testsupport::TempFolder folder;
  ASSERT_EQ(::setenv("FEI4_LOCK_DIR", folder.path().c_str(), 1), 0);
  EmulatorProcess board(FEI4_BOARD_EMULATOR_PATH, {"--address", kBoard, "--tcp-port", "0", "--udp-port", "0", "-q"});
  ASSERT_TRUE(board.listening()) << board.err();
  const auto fei4ctl = [&](const std::string& link, std::vector<std::string> command) {
    std::vector<std::string> args = {"--board",    kBoard, "--tcp-port", std::to_string(board.tcpPort()),
                                     "--udp-port", std::to_string(board.udpPort()), "--link", link};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  };

  // A whole-matrix scan with many injections: long enough to be caught
  // running; it is interrupted once the checks are done.
  testsupport::BackgroundProcess scan(
      FEI4_FEI4CTL_PATH, fei4ctl("command", {"scan", "digital", "--injections", "200", "--no-plot", "-o",
                                             folder.path() + "/digital.h5"}));
  ASSERT_TRUE(scan.waitForOutput("measurements go to", std::chrono::seconds(60))) << scan.out() << scan.err();

  const std::string holder = "is in use by fei4ctl, process " + std::to_string(scan.pid());
  const struct {
    const char* name;
    std::string link;
    std::vector<std::string> command;
    int exitStatus;
  } rows[] = {
      {"write over the command link", "command", {"write", "0", "PlsrDAC=5"}, 1},
      {"write over the register link", "register", {"write", "0", "PlsrDAC=5"}, 1},
      {"bringup", "command", {"bringup"}, 1},
      {"status over the command link", "command", {"status"}, 1},
      {"status over the register link", "register", {"status"}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessResult r =
        testsupport::runProcess(FEI4_FEI4CTL_PATH, fei4ctl(row.link, row.command), std::chrono::seconds(30));
    ASSERT_TRUE(r.exited) << r.out << r.err;
    EXPECT_EQ(r.exitStatus, row.exitStatus) << r.out << r.err;
    EXPECT_EQ(contains(r.err, holder), row.exitStatus == 1) << r.err;
  }

  const ProcessResult scanned = scan.stop(SIGINT, std::chrono::seconds(30));
  ASSERT_TRUE(scanned.exited) << scanned.out << scanned.err;
  // Once the scan has ended the board is free again.
  const ProcessResult after =
      testsupport::runProcess(FEI4_FEI4CTL_PATH, fei4ctl("command", {"write", "0", "PlsrDAC=5"}), std::chrono::seconds(30));
  EXPECT_EQ(after.exitStatus, 0) << after.out << after.err;
  ::unsetenv("FEI4_LOCK_DIR");
}

}  // namespace
