// The setup folder keeps a board's wanted configuration: created whole,
// changed file by file with the replaced versions kept in a history that
// can be restored, and never written by two processes at once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>
#include <string>

#include "session/ChargeCalibration.h"
#include "session/RunLog.h"
#include "session/SetupFolder.h"
#include "tests/support/TempFolder.h"
#include "text/TokenLines.h"

namespace {

// Two chips of module 1, with each per-chip text given in chip order, so chip 1-1 gets the second
// global text and chip 1-0 the first calibration.
fei4::SetupContent twoChips() {
  fei4::SetupContent content;
  content.address = "127.0.0.2";
  content.tcpPort = 5024;
  content.udpPort = 5660;
  content.layoutText = "Module 1: 0 1\n";
  content.chips = {{1, 0}, {1, 1}};
  content.globalTexts = {"Vthin_AltFine 150\n", "Vthin_AltFine 160\n"};
  content.pixelTexts = {"pixels 0\n", "pixels 1\n"};
  content.calibrationTexts = {"CInjSmall_fF 1.9\n", "CInjSmall_fF 2.0\n"};
  return content;
}

// Returns what readTextFile left in text; its result is not checked.
std::string read(const std::string& path) {
  std::string text;
  fei4::readTextFile(path, text);
  return text;
}

TEST(SetupFolder, CreatedWholeOnlyInANewOrEmptyFolder) {
  testsupport::TempFolder temp;
  const std::string folder = temp.path() + "/module";
  std::string error;
  // create writes operation.par, system.cfg and one chips/<module>-<chip>/ folder per chip from
  // the content.
  ASSERT_TRUE(fei4::SetupFolder::create(folder, twoChips(), error)) << error;
  fei4::SetupFolder setup(folder);
  EXPECT_TRUE(setup.check(error)) << error;
  EXPECT_NE(read(setup.path("operation.par")).find("IP_Address: 127.0.0.2\nTCP_Port: 5024 UDP_Port: 5660"),
            std::string::npos);
  EXPECT_EQ(read(setup.path("system.cfg")), "Module 1: 0 1\n");
  EXPECT_EQ(read(setup.path("chips/1-1/global.cfg")), "Vthin_AltFine 160\n");
  EXPECT_EQ(read(setup.path("chips/1-0/calibration.cfg")), "CInjSmall_fF 1.9\n");

  // Not over an existing setup, nor over a file.
  EXPECT_FALSE(fei4::SetupFolder::create(folder, twoChips(), error));
  EXPECT_NE(error.find("is not empty"), std::string::npos) << error;
  const std::string file = temp.write("plain", "x");
  EXPECT_FALSE(fei4::SetupFolder::create(file, twoChips(), error));
  // The refused create over a plain file leaves that file's content untouched.
  EXPECT_EQ(read(file), "x");

  fei4::SetupFolder missing(temp.path() + "/none");
  EXPECT_FALSE(missing.check(error));
  // A missing setup fails check with a message that points to setup init.
  EXPECT_NE(error.find("setup init"), std::string::npos) << error;
}

TEST(SetupFolder, UpdatesKeepHistoryAndRestoreIsItselfUndoable) {
  testsupport::TempFolder temp;
  const std::string folder = temp.path() + "/s";
  std::string error;
  ASSERT_TRUE(fei4::SetupFolder::create(folder, twoChips(), error)) << error;
  fei4::SetupFolder setup(folder);

  // Entry 1 records the replaced global.cfg under this reason. pixels.cfg already held "pixels 0",
  // so it is left out.
  ASSERT_TRUE(setup.update({{"chips/1-0/global.cfg", "Vthin_AltFine 120\n"}, {"chips/1-0/pixels.cfg", "pixels 0\n"}},
                           "scan tune-threshold", error))
      << error;
  // Unchanged content makes no entry.
  ASSERT_TRUE(setup.update({{"chips/1-0/global.cfg", "Vthin_AltFine 120\n"}}, "write", error)) << error;
  // This becomes entry 2, since 120 becomes 110.
  ASSERT_TRUE(setup.update({{"chips/1-0/global.cfg", "Vthin_AltFine 110\n"}}, "write", error)) << error;
  EXPECT_EQ(read(setup.path("chips/1-0/global.cfg")), "Vthin_AltFine 110\n");

  auto entries = setup.history();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].reason, "scan tune-threshold");
  EXPECT_EQ(entries[0].files, std::vector<std::string>{"chips/1-0/global.cfg"});  // pixels were unchanged
  EXPECT_EQ(entries[1].number, 2);

  // Restoring entry 1 brings back the text it replaced, 150, and records the 110 it overwrote as
  // entry 3; restoring entry 3 then returns 110.
  ASSERT_TRUE(setup.restore(1, error)) << error;
  EXPECT_EQ(read(setup.path("chips/1-0/global.cfg")), "Vthin_AltFine 150\n");
  entries = setup.history();
  ASSERT_EQ(entries.size(), 3u);  // the restore kept what it replaced
  ASSERT_TRUE(setup.restore(3, error)) << error;
  EXPECT_EQ(read(setup.path("chips/1-0/global.cfg")), "Vthin_AltFine 110\n");

  // Entry 42 does not exist, so the restore fails and names it.
  EXPECT_FALSE(setup.restore(42, error));
  EXPECT_NE(error.find("no history entry 42"), std::string::npos);
  // Nothing outside the folder can be named.
  EXPECT_FALSE(setup.update({{"../escape.cfg", "x"}}, "write", error));
  EXPECT_FALSE(setup.update({{"chips/../../escape.cfg", "x"}}, "write", error));
  struct stat info {};
  // stat failing shows that neither update created a file beside the setup folder.
  EXPECT_NE(::stat((temp.path() + "/escape.cfg").c_str(), &info), 0);
}

TEST(SetupFolder, ASecondWriterWaitsThenIsRefusedNamingTheHolder) {
  testsupport::TempFolder temp;
  const std::string folder = temp.path() + "/s";
  std::string error;
  ASSERT_TRUE(fei4::SetupFolder::create(folder, twoChips(), error)) << error;
  // The pipe lets the child report whether it holds the lock, so the parent tries its update only
  // after the lock is taken.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    // The child takes the folder's .lock file under the holder name "the setup folder".
    fei4::HolderLock lock(folder + "/.lock", "the setup folder");
    std::string message;
    const char answer = lock.acquire(message) ? 'y' : 'n';
    [[maybe_unused]] const ssize_t written = ::write(ready[1], &answer, 1);
    ::sleep(30);  // killed long before
    ::_exit(0);
  }
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  // The update waits while the child holds the lock, then must fail naming the child's process id.
  fei4::SetupFolder setup(folder, 300);
  EXPECT_FALSE(setup.update({{"system.cfg", "Module 1: 0\n"}}, "test", error));
  EXPECT_NE(error.find("process " + std::to_string(holder)), std::string::npos) << error;
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Once the holder is killed and reaped the lock is free, and the same update succeeds.
  EXPECT_TRUE(setup.update({{"system.cfg", "Module 1: 0\n"}}, "test", error)) << error;
}

TEST(ChargeCalibration, ElectronsFollowTheConstantsAndTheCapacitorChoice) {
  // Electrons per PlsrDAC step are capacitance times slope over 0.1602176634. The large capacitor
  // holds twice the small one, and pulserDacFor inverts electrons, giving back 377.
  fei4::ChargeCalibration nominal;
  // 5.7 fF * 1.5 mV per step: the customary 53.4 electrons per PlsrDAC.
  EXPECT_NEAR(nominal.electrons(1, fei4::Capacitors::kBoth), 53.37, 0.01);
  EXPECT_NEAR(nominal.electrons(300, fei4::Capacitors::kBoth), 16010, 5);
  EXPECT_NEAR(nominal.electrons(100, fei4::Capacitors::kSmall) * 2, nominal.electrons(100, fei4::Capacitors::kLarge),
              1e-9);
  EXPECT_EQ(nominal.pulserDacFor(nominal.electrons(377, fei4::Capacitors::kLarge), fei4::Capacitors::kLarge), 377);

  std::vector<std::string> problems;
  const fei4::ChargeCalibration measured = fei4::parseChargeCalibration(
      "## probe station\nCInjSmall_fF 2.0 ## measured\nCInjLarge_fF 4.1\nPulserSlope_mV 1.45\n", "c.cfg", problems);
  EXPECT_TRUE(problems.empty());
  // Both capacitors together are 2.0 + 4.1 = 6.1 fF, so one step is 6.1 * 1.45 / 0.1602176634,
  // about 55.2 electrons; the ## text is ignored.
  EXPECT_NEAR(measured.electrons(1, fei4::Capacitors::kBoth), 6.1 * 1.45 / 0.1602176634, 1e-6);
  // A formatted calibration reads back as itself.
  const fei4::ChargeCalibration again =
      fei4::parseChargeCalibration(fei4::formatChargeCalibration(measured), "again", problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_DOUBLE_EQ(again.largeCapacitanceFf, 4.1);

  struct Bad {
    const char* text;
    const char* message;
  };
  for (const Bad& bad : {Bad{"CInjSmall_fF -1\n", "c.cfg:1: CInjSmall_fF must be a positive number"},
                         Bad{"CInjLarge_fF nan\n", "c.cfg:1: CInjLarge_fF must be a positive number"},
                         Bad{"\nPulserSlope_mV 1.5x\n", "c.cfg:2: PulserSlope_mV must be a positive number"},
                         Bad{"PulserSlope 1.5\n", "c.cfg:1: unknown key \"PulserSlope\""},
                         Bad{"PulserOffset_mV\n", "c.cfg:1: PulserOffset_mV takes one number"}}) {
    problems.clear();
    fei4::parseChargeCalibration(bad.text, "c.cfg", problems);
    ASSERT_EQ(problems.size(), 1u) << bad.text;
    // rfind at position 0 returns 0 only when the problem starts with the expected text.
    EXPECT_EQ(problems[0].rfind(bad.message, 0), 0u) << problems[0];
  }
}

}  // namespace

namespace {

// Four processes take numbers at once: every number is given out exactly
// once and the log holds every line whole.
TEST(RunLog, NumbersAreNeverSharedByRunsStartedAtOnce) {
  testsupport::TempFolder temp;
  constexpr int kProcesses = 4;
  constexpr int kEach = 25;
  int results[2];
  // The children write every number they get into one pipe. An int written in one call is smaller
  // than PIPE_BUF, so the writes never interleave.
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    if (child == 0) {
      fei4::RunLog log(temp.path());
      std::string error;
      for (int i = 0; i < kEach; ++i) {
        const int number = log.nextRunNumber(error);
        log.append("run " + std::to_string(number) + " by " + std::to_string(p), error);
        [[maybe_unused]] const ssize_t written = ::write(results[1], &number, sizeof number);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(results[1]);
  std::vector<int> seen;
  // The parent has closed its write end, so read returns 0 once every child has exited, and the
  // loop ends.
  int number = 0;
  while (::read(results[0], &number, sizeof number) == static_cast<ssize_t>(sizeof number)) seen.push_back(number);
  ::close(results[0]);
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  std::sort(seen.begin(), seen.end());
  std::vector<int> expected(kProcesses * kEach);
  // The sorted numbers must be exactly 1 to 100: numbering starts at 1 in a new folder, with no
  // number given twice and none skipped.
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(seen, expected);
  const std::string log = read(temp.path() + "/runs.log");
  // One newline per appended line, so all 100 appends reached the log.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), kProcesses * kEach);

  // A counter that holds something else is refused, not reset to 1.
  temp.write("run-number", "garbage\n");
  fei4::RunLog broken(temp.path());
  std::string error;
  EXPECT_EQ(broken.nextRunNumber(error), -1);
  EXPECT_NE(error.find("does not hold a run number"), std::string::npos) << error;
}

}  // namespace
