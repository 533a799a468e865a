// fei4ctl scan as an operator runs it, against the board emulator: the
// result file (read by h5py), the progress lines when standard output is
// no terminal, the exit statuses, signals and SIGKILL keeping what was
// measured, output names that are not files to write, and a full disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/EmulatorProcess.h"
#include "tests/support/MountNamespace.h"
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

  // The chip's 36 registers as `dump` prints them: a scan must leave them
  // as it found them, however it ends.
  std::string chipRegisters() const {
    std::vector<std::string> args = command({});
    args.back() = "dump";
    args.push_back("0");
    const ProcessResult r = testsupport::runProcess(FEI4_FEI4CTL_PATH, args, std::chrono::seconds(30));
    return r.exitStatus == 0 ? r.out : "dump failed: " + r.err;
  }
  std::string bringUpAndDump() const {
    std::vector<std::string> args = command({});
    args.back() = "bringup";
    testsupport::runProcess(FEI4_FEI4CTL_PATH, args, std::chrono::seconds(30));
    return chipRegisters();
  }
  // The temporary a scan writes its measurements to, as it printed it.
  static std::string temporaryNamed(const std::string& out) {
    const std::string before = "measurements go to ";
    const std::size_t at = out.find(before);
    if (at == std::string::npos) return "";
    const std::size_t start = at + before.size();
    return out.substr(start, out.find(' ', start) - start);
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

// Each command is a process of its own: what one leaves on the chip (a
// register write, an enable mask, a tuning's TDACs) is what the next scan
// measures, and the summary and file say the configuration was read back.
TEST_F(Fei4ctlScan, AScanMeasuresTheChipAsTheCommandsBeforeLeftIt) {
  const auto fei4ctl = [this](std::vector<std::string> words) {
    std::vector<std::string> args = command({});
    args.pop_back();
    args.insert(args.end(), words.begin(), words.end());
    return testsupport::runProcess(FEI4_FEI4CTL_PATH, args, std::chrono::seconds(120));
  };
  const std::string first = folder.path() + "/first.h5";
  ASSERT_EQ(run({"digital", "--region", "1:2,1:8", "--output", first, "--no-plot"}).exitStatus, 0);
  EXPECT_EQ(inspect(first, "print(f.attrs['configuration_source'])\n").out,
            "complete\nstart-up image (the chip was not up and was brought up)\n");

  ASSERT_EQ(fei4ctl({"write", "0", "HitDiscCnfg=2"}).exitStatus, 0);
  const std::string tot = folder.path() + "/tot.h5";
  const ProcessResult totScan = run({"tot", "--region", "1:2,1:8", "--output", tot, "--no-plot"});
  ASSERT_EQ(totScan.exitStatus, 0) << totScan.out << totScan.err;
  EXPECT_TRUE(contains(totScan.out, "configuration read back from the chip (registers and pixel latches)"))
      << totScan.out;
  EXPECT_EQ(inspect(tot, "print(f['configuration/global_registers'][26] & 3, f.attrs['configuration_source'])\n").out,
            "complete\n2 read back from the chip (registers and pixel latches)\n");

  ASSERT_EQ(fei4ctl({"pixels", "mask", "0", "cols:1-10"}).exitStatus, 0);
  const std::string digital = folder.path() + "/digital.h5";
  ASSERT_EQ(run({"digital", "--use-chip-mask", "--mask-steps", "4", "--injections", "5", "--output", digital,
                 "--no-plot"})
                .exitStatus,
            0);
  EXPECT_EQ(inspect(digital,
                    "o = f['occupancy'][()]\nexpected = numpy.zeros((336, 80))\nexpected[:, 0:10] = 5\n"
                    "print((o == expected).all())\n")
                .out,
            "complete\nTrue\n");

  const std::string tuned = folder.path() + "/tune.h5";
  const std::string measured = folder.path() + "/threshold.h5";
  ASSERT_EQ(run({"tune-threshold", "--region", "1:2,1:336", "--output", tuned, "--no-plot"}).exitStatus, 0);
  ASSERT_EQ(run({"threshold", "--region", "1:2,1:336", "--pulser-start", "30", "--pulser-stop", "90", "--output",
                 measured, "--no-plot"})
                .exitStatus,
            0);
  // The untuned chip's thresholds spread by hundreds of electrons around
  // the emulator's mean; the tuned ones sit at the target.
  EXPECT_EQ(inspect(measured,
                    "t = h5py.File('" + tuned + "', 'r')['tuning/tdac_after'][:, 0:2]\n"
                    "m = f['configuration/tdac'][:, 0:2]\nth = f['threshold'][:, 0:2]\n"
                    "print((t == m).all(), (t != 16).any(), abs(numpy.nanmean(th) - 3000) < 60, "
                    "numpy.nanstd(th) < 40)\n")
                .out,
            "complete\nTrue True True True\n");
}

TEST_F(Fei4ctlScan, BadOptionsAreUsageErrorsAndNothingIsScanned) {
  struct Case {
    std::vector<std::string> scan;
    const char* says;
  };
  const Case cases[] = {
      {{"bogus"}, "bogus"},
      {{"digital", "--region", "0:4,1:2"}, "region"},
      {{"digital", "--region", "1-4"}, "region"},
      {{"digital", "--set", "no_such_setting=1"}, "no_such_setting"},
      {{"digital", "--set", "injections"}, "NAME=VALUE"},
      {{"threshold", "--pulser-start", "50", "--pulser-stop", "10"}, "pulser_start"},
      {{"digital", "--chip", "7"}, "7"},
      // 0 is a value like any other, not "the default".
      {{"digital", "--injections", "0"}, "injections out of range: 1..1000000"},
      {{"digital", "--mask-steps", "0"}, "mask_steps out of range: 1..672"},
      {{"threshold", "--pulser-step", "0"}, "pulser_step out of range: at least 1"},
      {{"noise", "--triggers", "0"}, "triggers out of range: at least 1"},
      {{"threshold", "--pulser-start", "-5"}, "pulser_start/pulser_stop out of range"},
      {{"analog", "--charge", "100000"}, "charge 100000 e is outside the pulser's range: 53 to 54"},
      {{"tot", "--charge", "10"}, "charge 10 e is outside the pulser's range"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run(c.scan);
    ASSERT_TRUE(r.exited) << c.scan.front();
    EXPECT_EQ(r.exitStatus, 2) << c.scan[c.scan.size() - 1] << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    EXPECT_FALSE(contains(r.out, "measurements go to")) << r.out;
  }
  std::vector<std::string> registerLink = command({"digital"});
  registerLink[7] = "register";
  ProcessResult r = testsupport::runProcess(FEI4_FEI4CTL_PATH, registerLink, std::chrono::seconds(60));
  EXPECT_EQ(r.exitStatus, 2) << r.err;
  EXPECT_TRUE(contains(r.err, "command link")) << r.err;
  std::vector<std::string> retries = command({"digital"});
  retries.insert(retries.begin(), {"--retries", "1000000000"});
  r = testsupport::runProcess(FEI4_FEI4CTL_PATH, retries, std::chrono::seconds(60));
  EXPECT_EQ(r.exitStatus, 2) << r.err;
  EXPECT_TRUE(contains(r.err, "retry count 1000000000 is not in 0-100")) << r.err;
}

// A charge the pulser can give is rounded to the whole pulser step it
// really injects, and the file records that charge.
TEST_F(Fei4ctlScan, TheFileRecordsTheChargeReallyInjected) {
  const std::string file = folder.path() + "/analog.h5";
  const ProcessResult r = run({"analog", "--region", "1:1,1:4", "--injections", "5", "--charge", "5000", "--output",
                               file, "--no-plot"});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  const ProcessResult h5 = inspect(file,
                                   "step = f.attrs['electrons_per_pulser_step']\n"
                                   "charge = f['settings'].attrs['analog_charge']\n"
                                   "print(charge != 5000, abs(charge - round(5000 / step) * step) < 1e-6)\n");
  EXPECT_EQ(h5.out, "complete\nTrue True\n") << h5.err;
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

// A scan stopped by any of the signals that end a session (a dropped ssh
// session, a pipe whose reader left, a shutdown) ends as Ctrl-C does: after
// the step, the chip restored, the file written, exit 128 + the signal.
TEST_F(Fei4ctlScan, SignalsThatEndASessionStopTheScanCleanly) {
  const std::string registers = bringUpAndDump();
  ASSERT_EQ(registers.find("dump failed"), std::string::npos) << registers;
  for (const int sig : {SIGTERM, SIGHUP, SIGPIPE}) {
    const std::string file = folder.path() + "/threshold-" + std::to_string(sig) + ".h5";
    testsupport::BackgroundProcess scan(
        FEI4_FEI4CTL_PATH, command({"threshold", "--region", "1:8,1:336", "--output", file, "--no-plot"}));
    ASSERT_TRUE(scan.waitForOutput("progress ", std::chrono::seconds(30))) << scan.out() << scan.err();
    const ProcessResult r = scan.stop(sig, std::chrono::seconds(30));
    ASSERT_TRUE(r.exited) << "signal " << sig << " killed it: " << r.signal << "\n" << r.out << r.err;
    EXPECT_EQ(r.exitStatus, 128 + sig) << r.out << r.err;
    const ProcessResult h5 = inspect(file, "print(0 < f.attrs['steps_done'] < f.attrs['steps_total'])\n");
    EXPECT_EQ(h5.out, "cancelled\nTrue\n") << "signal " << sig << ": " << h5.err;
    EXPECT_EQ(chipRegisters(), registers) << "signal " << sig;
  }
}

// SIGKILL at random moments: the temporary the scan named when it started
// is left, opens with h5py, says "incomplete" and holds whole steps only
// (a digital step is every pixel of the step times the injections).
TEST_F(Fei4ctlScan, AScanKilledAtAnyMomentLeavesAnOpenableFile) {
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayMs(0, 1500);
  for (int round = 0; round < 4; ++round) {
    const std::string file = folder.path() + "/digital-" + std::to_string(round) + ".h5";
    testsupport::BackgroundProcess scan(
        FEI4_FEI4CTL_PATH, command({"digital", "--region", "1:80,1:336", "--mask-steps", "32", "--injections", "10",
                                    "--output", file, "--no-plot"}));
    ASSERT_TRUE(scan.waitForOutput("measurements go to ", std::chrono::seconds(30))) << scan.out() << scan.err();
    const int delay = delayMs(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const ProcessResult r = scan.stop(SIGKILL, std::chrono::seconds(10));
    const std::string temporary = temporaryNamed(r.out);
    ASSERT_FALSE(temporary.empty()) << r.out;
    const std::string left = access(file.c_str(), F_OK) == 0 ? file : temporary;
    const ProcessResult h5 = inspect(
        left,
        "done = int(f.attrs['steps_done'])\nhits = f['hits'][()]\n"
        "print(len(hits) == 10 * 26880 // 32 * done, 0 <= done <= 32, len(f['settings'].attrs) > 0)\n");
    SCOPED_TRACE("seed " + std::to_string(seed) + ", killed after " + std::to_string(delay) + " ms");
    EXPECT_EQ(h5.exitStatus, 0) << h5.err;
    const bool finished = left == file;
    EXPECT_EQ(h5.out, std::string(finished ? "complete" : "incomplete") + "\nTrue True True\n") << h5.err;
  }
}

// Inside a mount namespace of the test's own, with a tmpfs over /dev: a
// device, a FIFO, a link, a folder, a missing folder and an earlier result
// are refused with exit 2 naming the path before the board is touched, and
// each is left as it was.
TEST_F(Fei4ctlScan, OutputNamesThatAreNoFileToWriteAreRefusedFirst) {
  std::string whyNot;
  if (!testsupport::enterPrivateMountNamespace(&whyNot)) GTEST_SKIP() << whyNot;
  const testsupport::TmpfsMount dev("/dev", 1 << 20);
  ASSERT_TRUE(dev.mounted()) << dev.whyNot();
  ASSERT_EQ(mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(mkfifo("/dev/fifo", 0600), 0);
  ASSERT_EQ(symlink("/proc/self/fd/1", "/dev/stdout"), 0);
  const std::string earlier = folder.write("earlier.h5", "an earlier result");
  struct Case {
    std::string path;
    mode_t type;
    std::string says;
  };
  const Case cases[] = {
      {"/dev/null", S_IFCHR, "is a device"},
      {"/dev/fifo", S_IFIFO, "is a FIFO"},
      {"/dev/stdout", S_IFLNK, "is a symbolic link"},
      {folder.path(), S_IFDIR, "is a folder"},
      {folder.path() + "/missing/t.h5", 0, "the folder " + folder.path() + "/missing does not exist"},
      {earlier, S_IFREG, "already exists (--overwrite replaces it)"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run({"digital", "--region", "1:1,1:8", "--output", c.path, "--no-plot"});
    ASSERT_TRUE(r.exited) << c.path;
    EXPECT_EQ(r.exitStatus, 2) << c.path << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.path + ": " + c.says), std::string::npos) << r.err;
    EXPECT_EQ(temporaryNamed(r.out), "") << "the scan did not start: " << r.out;
    struct stat st {};
    const bool exists = lstat(c.path.c_str(), &st) == 0;
    EXPECT_EQ(exists ? st.st_mode & S_IFMT : 0, c.type) << c.path << " is as it was";
  }
  std::ifstream kept(earlier);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "an earlier result");
}

// A disk that fills during the scan: a clear message and exit 1, the chip
// restored, no crash in the HDF5 library on the way out.
TEST_F(Fei4ctlScan, AFullDiskIsAClearFailure) {
  std::string whyNot;
  if (!testsupport::enterPrivateMountNamespace(&whyNot)) GTEST_SKIP() << whyNot;
  const std::string small = folder.path() + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  const testsupport::TmpfsMount disk(small, 1 << 20);
  ASSERT_TRUE(disk.mounted()) << disk.whyNot();
  // Most of the megabyte taken, so the scan's hits fill the rest soon.
  folder.write("small/filler", std::string((1024 - 48) * 1024, 'f'));
  const std::string registers = bringUpAndDump();
  const ProcessResult r = run({"digital", "--region", "1:80,1:336", "--injections", "20", "--output",
                               small + "/digital.h5", "--no-plot"});
  ASSERT_TRUE(r.exited) << "ended by signal " << r.signal << "\n" << r.out << r.err;
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("result file " + small + "/digital.h5: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the scan was stopped after"), std::string::npos) << r.err;
  EXPECT_EQ(chipRegisters(), registers);
}

}  // namespace
