// Long runs through one controller per link against the board emulator:
// every request must be answered as it should, the board must end up
// holding what was written, and neither the host nor the board may keep
// memory or descriptors from one request to the next.
//
// FEI4_SOAK_REQUESTS sets the number of requests per link (default 200000,
// a few seconds; the README gives a longer run).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "comm/GlobalConfig.h"
#include "daq/DaqControllerH.h"
#include "daq/DaqControllerN.h"
#include "tests/support/ControllerFixtures.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/OutputCapture.h"

namespace {

using testsupport::EmulatorProcess;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeMeaningful = false;  // freed memory waits in ASan's quarantine
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentSizeMeaningful = false;
#else
constexpr bool kResidentSizeMeaningful = true;
#endif
#else
constexpr bool kResidentSizeMeaningful = true;
#endif

// Resident memory may move by a few pages as the allocator settles; a leak
// of even a few bytes per request over the run is far more.
constexpr long kResidentSlackKiB = 1024;

long soakRequests() {
  const char* text = std::getenv("FEI4_SOAK_REQUESTS");
  const long requested = text != nullptr ? std::atol(text) : 0;
  return requested > 0 ? requested : 200000;
}

long readResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; status >> key;) {
    long value = 0;
    if (key == "VmRSS:" && status >> value) return value;
  }
  return -1;
}

int countOpenDescriptors(pid_t pid) {
  DIR* folder = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (folder == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(folder)) count += entry->d_name[0] != '.';
  ::closedir(folder);
  return count;
}

// Memory and descriptors of one process, taken once the run has warmed up
// and again at its end.
struct Footprint {
  explicit Footprint(pid_t p)
      : pid(p), residentKiB(readResidentKiB(p)), descriptors(countOpenDescriptors(p)) {}
  pid_t pid;
  long residentKiB;
  int descriptors;
};

void expectNoGrowth(const Footprint& warm, const char* who) {
  const Footprint end(warm.pid);
  EXPECT_EQ(end.descriptors, warm.descriptors) << who << " descriptors";
  if (kResidentSizeMeaningful) {
    EXPECT_LE(end.residentKiB - warm.residentKiB, kResidentSlackKiB)
        << who << " VmRSS grew from " << warm.residentKiB << " KiB to " << end.residentKiB << " KiB";
  }
  std::cout << who << ": VmRSS " << warm.residentKiB << " -> " << end.residentKiB << " KiB, descriptors "
            << warm.descriptors << " -> " << end.descriptors << std::endl;
}

// Chip registers the run cycles through: every register the chip has.
constexpr int kChipRegisters = 36;

// A lost reply must fail the run, not hang it.
constexpr int kReplyTimeoutMs = 5000;

unsigned short valueFor(long request) { return static_cast<unsigned short>((request * 40503) & 0xFFFF); }

class Soak : public ::testing::Test {
 protected:
  // Starts the board and brings the controller's links up to it.
  template <typename Controller>
  void connect(testsupport::ControllerWithEmulator<Controller>& host) {
    ASSERT_TRUE(host.connect(FEI4_BOARD_EMULATOR_PATH, {"-q"}, kReplyTimeoutMs));
    mBoard = host.emulator.get();
  }
  // Called before each request: once the run has warmed up, notes what the
  // host and the board hold.
  void beforeRequest(long request) {
    if (request != mRequests / 10) return;
    mHostWarm = std::make_unique<Footprint>(::getpid());
    mBoardWarm = std::make_unique<Footprint>(mBoard->pid());
  }
  // Neither side grew, and the register image the board reports when it
  // stops holds what was written last to each register.
  void expectCleanEnd(const std::map<int, int>& lastWritten) {
    expectNoGrowth(*mHostWarm, "host");
    expectNoGrowth(*mBoardWarm, "board emulator");
    const testsupport::ProcessResult result = mBoard->stop();
    for (const auto& [reg, value] : lastWritten) {
      EXPECT_EQ(testsupport::registerInSummary(result.out, 1, 0, reg), value) << "register " << reg;
    }
    mSummary = result.out;
  }

  testsupport::VerbosityScope mQuiet{VerbosityLevel::kErrors};
  const long mRequests = soakRequests();
  // The board of the host that connect() brought up.
  EmulatorProcess* mBoard = nullptr;
  std::unique_ptr<Footprint> mHostWarm;
  std::unique_ptr<Footprint> mBoardWarm;
  std::string mSummary;
};

TEST_F(Soak, AcknowledgedRegisterWritesThroughOneRegisterController) {
  testsupport::ControllerWithEmulator<DaqControllerH> host;
  connect(host);
  DaqControllerH& daq = host.daq;
  std::map<int, int> lastWritten;
  for (long i = 0; i < mRequests; ++i) {
    beforeRequest(i);
    const int reg = static_cast<int>(i % kChipRegisters);
    const unsigned short value = valueFor(i);
    char payload[] = {0, static_cast<char>(reg), static_cast<char>(value >> 8),
                      static_cast<char>(value & 0xFF), 1};
    ASSERT_EQ(daq.writeUDPCommand(12, 5, 12, payload), 0) << "write " << i << " not acknowledged";
    lastWritten[reg] = value;
  }
  // The readiness bit of the chip, set by its first register write, read
  // through the same link.
  EXPECT_EQ(daq.readStatus(32) & 1, 1);
  expectCleanEnd(lastWritten);
  EXPECT_NE(mSummary.find(std::to_string(mRequests) + " writes acknowledged"), std::string::npos) << mSummary;
}

// Register writes and read-backs over the command link; every read-back
// must return what the last write put there.
TEST_F(Soak, CommandsThroughOneCommandController) {
  testsupport::ControllerWithEmulator<DaqControllerN> host;
  connect(host);
  DaqControllerN& daq = host.daq;
  constexpr long kReadEvery = 4;  // every fourth command reads back the register just written
  std::map<int, int> lastWritten;
  for (long i = 0; i < mRequests; ++i) {
    beforeRequest(i);
    const int reg = static_cast<int>((i / kReadEvery) % kChipRegisters);
    if (i % kReadEvery == kReadEvery - 1) {
      ASSERT_EQ(daq.readRegister(0, reg), lastWritten[reg]) << "read-back " << i << " of register " << reg;
      continue;
    }
    const unsigned short value = valueFor(i);
    ASSERT_EQ(daq.writeRegister(0, reg, value), 0) << "command " << i;
    lastWritten[reg] = value;
  }
  expectCleanEnd(lastWritten);
}

}  // namespace
