// fei4ctl with a setup folder, each command a process of its own as an
// operator runs them: a tuning kept in the folder is what a scan measures
// the next day, on a board emulator started afresh in its power-up state;
// the history lists each change and a restore puts the earlier files back.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/EmulatorProcess.h"
#include "tests/support/Process.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::ProcessResult;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> emulatorOptions() {
  return {"--address", "127.0.0.2", "--tcp-port", "0", "--udp-port", "0", "-q"};
}

ProcessResult fei4ctl(const testsupport::EmulatorProcess& board, const std::string& setup,
                      std::vector<std::string> words) {
  std::vector<std::string> args = {"--board",    "127.0.0.2", "--tcp-port", std::to_string(board.tcpPort()),
                                   "--udp-port", std::to_string(board.udpPort()), "--link", "command",
                                   "--setup",    setup};
  args.insert(args.end(), words.begin(), words.end());
  return testsupport::runProcess(FEI4_FEI4CTL_PATH, args, std::chrono::seconds(120));
}

// Mean threshold (electrons), the TDACs the scan started from and the
// configuration source, of a threshold scan's file.
ProcessResult inspectThreshold(const std::string& file) {
  const std::string script = "import h5py, numpy\nf = h5py.File('" + file +
                             "', 'r')\nprint(f.attrs['outcome'], f.attrs['configuration_source'])\n"
                             "print(repr(float(numpy.nanmean(f['threshold'][:, 0:2]))))\n"
                             "print(' '.join(str(v) for v in f['configuration/tdac'][:, 0:2].flatten()))\n";
  return testsupport::runProcess("/usr/bin/python3", {"-c", script}, std::chrono::seconds(60));
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Fei4ctlSetup, ATuningKeptInTheSetupIsMeasuredTheNextDay) {
  testsupport::TempFolder folder;
  const std::string setup = folder.path() + "/lab";
  const std::vector<std::string> threshold = {"scan", "threshold", "--region", "1:2,1:336", "--pulser-start",
                                              "30", "--pulser-stop", "90", "--no-plot", "--output"};
  const std::string pixels = setup + "/chips/1-0/pixels.cfg";
  std::string startup;
  std::vector<std::string> today;
  {
    testsupport::EmulatorProcess board(FEI4_BOARD_EMULATOR_PATH, emulatorOptions());
    ASSERT_TRUE(board.listening()) << board.err();
    const ProcessResult init = fei4ctl(board, "", {"setup", "init", setup});
    ASSERT_EQ(init.exitStatus, 0) << init.out << init.err;
    startup = fileText(pixels);
    const ProcessResult tune = fei4ctl(board, setup, {"scan", "tune-threshold", "--region", "1:2,1:336",
                                                      "--no-plot", "--output", folder.path() + "/tune.h5"});
    ASSERT_EQ(tune.exitStatus, 0) << tune.out << tune.err;
    std::vector<std::string> scan = threshold;
    scan.push_back(folder.path() + "/today.h5");
    ASSERT_EQ(fei4ctl(board, setup, scan).exitStatus, 0);
    today = lines(inspectThreshold(folder.path() + "/today.h5").out);
    board.stop();
  }
  ASSERT_EQ(today.size(), 3u);
  EXPECT_EQ(today[0], "complete setup " + setup);
  std::string untuned = "16";
  for (int pixel = 1; pixel < 2 * 336; ++pixel) untuned += " 16";
  EXPECT_NE(today[2], untuned) << "the scan did not start from the tuned TDACs";

  // The next day: a new emulator (same seed, power-up state) and new processes.
  testsupport::EmulatorProcess board(FEI4_BOARD_EMULATOR_PATH, emulatorOptions());
  ASSERT_TRUE(board.listening()) << board.err();
  std::vector<std::string> scan = threshold;
  scan.push_back(folder.path() + "/next-day.h5");
  const ProcessResult nextDay = fei4ctl(board, setup, scan);
  ASSERT_EQ(nextDay.exitStatus, 0) << nextDay.out << nextDay.err;
  EXPECT_TRUE(contains(nextDay.out, "configuration setup " + setup)) << nextDay.out;
  const std::vector<std::string> measured = lines(inspectThreshold(folder.path() + "/next-day.h5").out);
  ASSERT_EQ(measured.size(), 3u);
  EXPECT_EQ(measured[2], today[2]) << "the next day's scan did not start from the tuned TDACs";
  const double meanToday = std::stod(today[1]);
  const double meanNextDay = std::stod(measured[1]);
  EXPECT_NEAR(meanNextDay, meanToday, 0.01 * meanToday);
  EXPECT_NEAR(meanNextDay, 3000, 0.02 * 3000);

  // Only the tuning changed the chip; restoring its entry brings back the
  // start-up TDACs, and the restore is itself kept.
  const std::string tuned = fileText(pixels);
  const ProcessResult history = fei4ctl(board, setup, {"setup", "history"});
  ASSERT_EQ(history.exitStatus, 0) << history.err;
  ASSERT_EQ(lines(history.out).size(), 1u) << history.out;
  EXPECT_TRUE(contains(history.out, "scan tune-threshold: chips/1-0/pixels.cfg")) << history.out;
  ASSERT_EQ(fei4ctl(board, setup, {"setup", "restore", "1"}).exitStatus, 0);
  EXPECT_EQ(fileText(pixels), startup);
  EXPECT_EQ(lines(fei4ctl(board, setup, {"setup", "history"}).out).size(), 2u);
  ASSERT_EQ(fei4ctl(board, setup, {"setup", "restore", "2"}).exitStatus, 0);
  EXPECT_EQ(fileText(pixels), tuned);
}

// A setup just made for a running emulator.
class NewSetup : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(board.listening()) << board.err();
    ASSERT_EQ(fei4ctl(board, "", {"setup", "init", setup}).exitStatus, 0);
  }

  testsupport::TempFolder folder;
  const std::string setup = folder.path() + "/lab";
  testsupport::EmulatorProcess board{FEI4_BOARD_EMULATOR_PATH, emulatorOptions()};
};

// A scan with --keep-chip leaves the chip and the setup as they were; a
// bad history number and a missing folder are usage errors.
TEST_F(NewSetup, KeepChipAndBadInputChangeNothing) {
  const std::string pixels = fileText(setup + "/chips/1-0/pixels.cfg");
  const ProcessResult kept = fei4ctl(board, setup, {"scan", "tune-threshold", "--keep-chip", "--region", "1:2,1:16",
                                                    "--no-plot", "--output", folder.path() + "/kept.h5"});
  EXPECT_EQ(kept.exitStatus, 0) << kept.out << kept.err;
  EXPECT_EQ(fileText(setup + "/chips/1-0/pixels.cfg"), pixels);
  EXPECT_EQ(fei4ctl(board, setup, {"setup", "history"}).out, "");
  struct Case {
    std::string setup;
    std::vector<std::string> words;
    const char* says;
  };
  const Case cases[] = {
      {setup, {"setup", "restore", "7"}, "7"},
      {folder.path() + "/none", {"dump", "0"}, "setup init"},
      {folder.path(), {"setup", "history"}, "not a setup folder"},
      {setup, {"setup", "init", setup}, "not empty"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = fei4ctl(board, c.setup, c.words);
    EXPECT_EQ(r.exitStatus, 2) << c.words.back() << ": " << r.out << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
  }
}

// The chip's calibration file gives the electrons of a pulser step: a
// pulser twice as steep doubles them, and a file that cannot be read stops
// the scan before the board is touched by it.
TEST_F(NewSetup, TheChipsCalibrationGivesTheElectronsOfAPulserStep) {
  const std::string calibration = setup + "/chips/1-0/calibration.cfg";
  const std::string file = folder.path() + "/t.h5";
  const auto perStep = [&](const std::string& text) {
    std::ofstream(calibration) << text;
    const ProcessResult r = fei4ctl(board, setup, {"scan", "threshold", "--region", "1:1,1:8", "--pulser-stop", "5",
                                                   "--no-plot", "--overwrite", "--output", file});
    if (r.exitStatus != 0) return r.err;
    return testsupport::runProcess("/usr/bin/python3",
                                   {"-c", "import h5py\nprint('%.2f' % h5py.File('" + file +
                                              "', 'r').attrs['electrons_per_pulser_step'])"},
                                   std::chrono::seconds(60))
        .out;
  };
  EXPECT_EQ(perStep("CInjSmall_fF 1.9\nCInjLarge_fF 3.8\nPulserSlope_mV 1.5\n"), "53.36\n");
  EXPECT_EQ(perStep("CInjSmall_fF 1.9\nCInjLarge_fF 3.8\nPulserSlope_mV 3.0\n"), "106.73\n");
  EXPECT_TRUE(contains(perStep("PulserSlope_mV steep\n"), "calibration.cfg:1")) << "a bad file names its line";
}

}  // namespace
