// fei4ctl scan as an operator runs it, against the board emulator: the
// result file (read by h5py), the progress lines when standard output is
// no terminal, the exit statuses, and Ctrl-C keeping what was measured.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/EmulatorProcess.h"
#include "tests/support/Process.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::ProcessResult;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Fei4ctlScan : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(board.listening()) << board.err(); }

  std::vector<std::string> command(const std::vector<std::string>& scan) const {
    std::vector<std::string> args = {"--board",    "127.0.0.2", "--tcp-port", std::to_string(board.tcpPort()),
                                     "--udp-port", std::to_string(board.udpPort()), "--link", "command", "scan"};
    args.insert(args.end(), scan.begin(), scan.end());
    return args;
  }
  ProcessResult run(const std::vector<std::string>& scan) const {
    return testsupport::runProcess(FEI4_FEI4CTL_PATH, command(scan), std::chrono::seconds(60));
  }
  // The file's outcome and the digital occupancy check, by h5py.
  ProcessResult inspect(const std::string& file, const std::string& check) const {
    const std::string script = "import h5py, numpy\nf = h5py.File('" + file + "', 'r')\nprint(f.attrs['outcome'])\n" + check;
    return testsupport::runProcess("/usr/bin/python3", {"-c", script}, std::chrono::seconds(60));
  }

  testsupport::TempFolder folder;
  testsupport::EmulatorProcess board{FEI4_BOARD_EMULATOR_PATH,
                                     {"--address", "127.0.0.2", "--tcp-port", "0", "--udp-port", "0", "-q"}};
};

TEST_F(Fei4ctlScan, DigitalScanWritesItsFileAndPrintsProgressSummaryAndPath) {
  const std::string file = folder.path() + "/digital.h5";
  const ProcessResult r = run({"digital", "--region", "3:6,1:40", "--set", "injections=20", "--mask-steps", "4",
                               "--output", file, "--no-plot"});
  ASSERT_TRUE(r.exited) << r.out << r.err;
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "progress 25% digital mask step 1/4, elapsed 0:00, remaining ")) << r.out;
  EXPECT_TRUE(contains(r.out, "progress 100%")) << r.out;
  EXPECT_FALSE(contains(r.out, "\r")) << "no redrawn line without a terminal";
  EXPECT_TRUE(contains(r.out, "result file: " + file)) << r.out;
  EXPECT_TRUE(contains(r.out, "fei4plot.py")) << r.out;
  const ProcessResult h5 = inspect(
      file,
      "o = f['occupancy'][()]\nexpected = numpy.zeros((336, 80))\nexpected[0:40, 2:6] = 20\n"
      "print('occupancy exact' if (o == expected).all() else 'occupancy wrong')\n"
      "print(f['settings'].attrs['injections'], f['settings'].attrs['mask_steps'])\n");
  EXPECT_EQ(h5.exitStatus, 0) << h5.err;
  EXPECT_EQ(h5.out, "complete\noccupancy exact\n20 4\n");
}

TEST_F(Fei4ctlScan, BadOptionsAreUsageErrorsAndNothingIsScanned) {
  const std::vector<std::vector<std::string>> cases = {
      {"bogus"},
      {"digital", "--region", "0:4,1:2"},
      {"digital", "--region", "1-4"},
      {"digital", "--set", "no_such_setting=1"},
      {"digital", "--set", "injections"},
      {"threshold", "--pulser-start", "50", "--pulser-stop", "10"},
      {"digital", "--chip", "7"}};
  for (const std::vector<std::string>& scan : cases) {
    const ProcessResult r = run(scan);
    ASSERT_TRUE(r.exited) << scan.front();
    EXPECT_EQ(r.exitStatus, 2) << scan[scan.size() - 1] << "\n" << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  std::vector<std::string> registerLink = command({"digital"});
  registerLink[7] = "register";
  const ProcessResult r = testsupport::runProcess(FEI4_FEI4CTL_PATH, registerLink, std::chrono::seconds(60));
  EXPECT_EQ(r.exitStatus, 2) << r.err;
  EXPECT_TRUE(contains(r.err, "command link")) << r.err;
}

TEST_F(Fei4ctlScan, ABoardThatIsGoneIsABoardFailure) {
  std::vector<std::string> args = command({"digital", "--output", folder.path() + "/x.h5"});
  board.stop();
  const ProcessResult r = testsupport::runProcess(FEI4_FEI4CTL_PATH, args, std::chrono::seconds(60));
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
}

TEST_F(Fei4ctlScan, CtrlCStopsTheScanAndTheFileSaysCancelled) {
  const std::string file = folder.path() + "/threshold.h5";
  testsupport::BackgroundProcess scan(FEI4_FEI4CTL_PATH,
                                      command({"threshold", "--region", "1:20,1:336", "--output", file, "--no-plot"}));
  ASSERT_TRUE(scan.waitForOutput("progress ", std::chrono::seconds(30))) << scan.out() << scan.err();
  const ProcessResult r = scan.stop(SIGINT, std::chrono::seconds(30));
  ASSERT_TRUE(r.exited) << r.out << r.err;
  EXPECT_EQ(r.exitStatus, 130) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "result file: " + file)) << r.out;
  const ProcessResult h5 = inspect(file, "print(f.attrs['steps_done'] < f.attrs['steps_total'])\n");
  EXPECT_EQ(h5.out, "cancelled\nTrue\n") << h5.err;
}

}  // namespace
