// The host's controllers, programs and Operation against the board
// emulator running as a separate process.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daq/DaqControllerH.h"
#include "daq/DaqControllerN.h"
#include "daq/Operation.h"
#include "tests/support/ControllerFixtures.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/Process.h"
#include "tests/support/TempFolder.h"
#include "text/TokenLines.h"

using fei4::readTextFile;

namespace {

using testsupport::EmulatorProcess;
using testsupport::registerInSummary;
using testsupport::withFreePorts;

// Path of the emulator executable, fixed at build time; every fixture below starts it as its own
// process.
const char kEmulator[] = FEI4_BOARD_EMULATOR_PATH;

// ---- the start programs, on their fixed ports -----------------------------

class StartPrograms : public testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    // Ports 24 and 4660 are fixed, so the emulator runs in a private network namespace where they
    // cannot clash with anything on the host; without one the whole fixture is skipped instead of
    // failing.
    if (!testsupport::enterPrivateNetworkNamespace(&whyNot))
      GTEST_SKIP() << "no private network namespace for ports 24 and 4660: " << whyNot;
    // The Tollan test later searches this process's output for one line per command-link message,
    // and both tests read its end-of-run summary.
    emulator = std::make_unique<EmulatorProcess>(kEmulator, std::vector<std::string>{"-v"});
    ASSERT_TRUE(emulator->listening()) << emulator->err();
    ASSERT_EQ(emulator->tcpPort(), 24);
    ASSERT_EQ(emulator->udpPort(), 4660);
  }

  static testsupport::ProcessResult runProgram(const char* path) {
    // The start programs take no arguments; the 60 s cap bounds a program that hangs, so callers
    // check `exited` before `exitStatus`.
    return testsupport::runProcess(path, {}, std::chrono::seconds(60));
  }

  std::unique_ptr<EmulatorProcess> emulator;
};

TEST_F(StartPrograms, TollanBringsTheChipIntoRunModeOverTheCommandLink) {
  const testsupport::ProcessResult tollan = runProgram(FEI4_TOLLAN_PATH);
  ASSERT_TRUE(tollan.exited) << tollan.out << tollan.err;
  EXPECT_EQ(tollan.exitStatus, 0) << tollan.err;
  // stop() ends the emulator and hands back its output, which holds both the per-message log and
  // the summary.
  const std::string summary = emulator->stop().out;
  // The three lines must appear back to back in this order: register 20, then register 1, then run
  // mode; lines after the first carry the "board-emulator: " prefix.
  EXPECT_NE(summary.find("command link: write register chip 0 address 20 value 0x2641\n"
                         "board-emulator: command link: write register chip 0 address 1 value 0x0000\n"
                         "board-emulator: command link: run mode chip 0\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("chip 0 of module 1 (channel 0): run mode"), std::string::npos);
  // Module 1, chip 0 is the chip named in the line checked just above.
  EXPECT_EQ(registerInSummary(summary, 1, 0, 20), 0x2641);
  // The leading space keeps a count such as "10 rejected" from matching.
  EXPECT_NE(summary.find(" 0 rejected"), std::string::npos);
}

TEST_F(StartPrograms, MerrowLeavesSevenInRegister29AndReadsRegister32Back) {
  const testsupport::ProcessResult merrow = runProgram(FEI4_MERROW_PATH);
  ASSERT_TRUE(merrow.exited) << merrow.out << merrow.err;
  EXPECT_EQ(merrow.exitStatus, 0) << merrow.err;
  // The read-back arrives on the command link and is dumped by readRegister.
  EXPECT_NE(merrow.out.find("  Read or Write : 200\n"
                            "  Command ID    : 9\n"
                            "  Payload size  : 4\n"
                            "  Address       : 32\n"),
            std::string::npos)
      << merrow.out;
  // Register 34 and the per-firmware-register write counts come from what Merrow sent, not from
  // the read-back above.
  const std::string summary = emulator->stop().out;
  EXPECT_EQ(registerInSummary(summary, 1, 0, 29), 7) << summary;
  EXPECT_EQ(registerInSummary(summary, 1, 0, 34), 0x000D);
  EXPECT_NE(summary.find("writes by firmware register: 9 x1 12 x32"), std::string::npos) << summary;
  EXPECT_NE(summary.find("0 rejected\n"), std::string::npos);
}

// ---- the controllers, on free ports ---------------------------------------

// Every reply the host waits for in these tests is bounded by the socket
// layer's reply time-out, so that a reply the emulator leaves out ends in a
// failed read instead of a hung test.
constexpr int kReplyTimeoutMs = 1000;

// A controller of the given kind with the emulator, reached as `daq` and
// `emulator`.
template <typename Controller>
class WithEmulator : public testing::Test {
 protected:
  void connect(const std::vector<std::string>& knobs = {}) {
    // Listening is asserted before readiness so that a failed start reports the emulator's stderr
    // rather than only a false flag.
    const bool ready = host.connect(kEmulator, knobs, kReplyTimeoutMs);
    ASSERT_TRUE(host.emulator->listening()) << host.emulator->err();
    ASSERT_TRUE(ready);
  }

  testsupport::ControllerWithEmulator<Controller> host;
  // Both references are bound to members of `host`, which is declared first and so is built before
  // them; they stay valid for the fixture's life.
  std::unique_ptr<EmulatorProcess>& emulator = host.emulator;
  Controller& daq = host.daq;
};

class CommandController : public WithEmulator<DaqControllerN> {};

TEST_F(CommandController, RegisterReadsReturnWhatWasWritten) {
  connect();
  // The values include both ends of the 16-bit range and each side of the sign bit (0x7FFF,
  // 0x8000), so a sign or width slip in the round trip shows up.
  const std::vector<std::pair<int, unsigned short>> writes = {{29, 7},      {0, 0x00FF},  {20, 0x2641},
                                                              {35, 0x7FFF}, {27, 0x8000}, {3, 0xFFFF}};
  for (const auto& [address, value] : writes) daq.writeRegister(0, address, value);
  for (const auto& [address, value] : writes)
    EXPECT_EQ(static_cast<unsigned short>(daq.readRegister(0, address)), value) << "register " << address;
  EXPECT_EQ(daq.readRegister(0, 1), 0) << "never written";
}

TEST_F(CommandController, StatusReadShowsReadinessOnceTheChipIsConfigured) {
  connect();
  // Status 32 is 0 before enableDout, 1 after it, and back to 0 after globalReset.
  EXPECT_EQ(daq.readStatus(32), 0);
  daq.enableDout(0);
  EXPECT_EQ(daq.readStatus(32), 1);
  daq.globalReset(0);
  EXPECT_EQ(daq.readStatus(32), 0);
}

TEST_F(CommandController, WrongValueRecordReadsAsZero) {
  // With the knob at 1 every reply carries a wrong code, so even a read straight after a write
  // yields 0.
  connect({"--wrong-code-every", "1"});
  daq.writeRegister(0, 29, 7);
  EXPECT_EQ(daq.readRegister(0, 29), 0);
}

TEST_F(CommandController, ClosedLinkMakesLaterReadsComeBackEmpty) {
  // The write is message 1 and the first read message 2; the link closes after that, so message 3
  // and the status read get no answer.
  connect({"--close-after", "2"});
  daq.writeRegister(0, 29, 7);
  EXPECT_EQ(daq.readRegister(0, 29), 7) << "the second message is still answered";
  EXPECT_EQ(daq.readRegister(0, 29), 0) << "the link is closed now";
  EXPECT_EQ(daq.readStatus(32), 0);
}

TEST_F(CommandController, DroppedAnswerReadsAsZeroAndTheNextRequestIsServed) {
  // Drop every 2: answers 1 and 3 arrive, answer 2 is left out, which shows a missing reply does
  // not shift later replies onto the wrong requests.
  connect({"--drop-every", "2"});
  EXPECT_EQ(daq.readStatus(33), 1) << "chip mask: channel 0 enabled";
  EXPECT_EQ(daq.readStatus(33), 0) << "its answer was left out";
  EXPECT_EQ(daq.readStatus(33), 1);
}

TEST_F(CommandController, DelayedAnswersStillBelongToTheirRequests) {
  // Each 100 ms delay stays well under kReplyTimeoutMs, so every reply still arrives and must pair
  // with its own request.
  connect({"--delay-ms", "100"});
  daq.writeRegister(0, 10, 0x4C4C);
  daq.writeRegister(0, 11, 0x56D4);
  EXPECT_EQ(daq.readRegister(0, 10), 0x4C4C);
  EXPECT_EQ(daq.readRegister(0, 11), 0x56D4);
}

class RegisterController : public WithEmulator<DaqControllerH> {
 protected:
  int writeChipRegister(int address, unsigned short value) {
    // Payload layout: a zero byte, the address, the value high byte then low byte, and a trailing
    // 1; for address 29, value 7 it is {0, 29, 0x00, 0x07, 1}. The tests expect 0 on
    // acknowledgement and -1 otherwise.
    char payload[5] = {0, static_cast<char>(address), static_cast<char>(value >> 8),
                       static_cast<char>(value & 0xFF), 1};
    return daq.writeUDPCommand(12, 5, 12, payload);
  }
};

TEST_F(RegisterController, WritesAreAcknowledgedAndReadinessFollows) {
  connect();
  EXPECT_EQ(writeChipRegister(29, 7), 0);
  EXPECT_EQ(daq.chkDoutReadiness(0), 1);
  // Mask 0x0E enables bits 1 to 3 but not bit 0, which is why readiness in status 32 reads 0 right
  // after.
  EXPECT_EQ(daq.sendChipMask(0x0E), 0);
  EXPECT_EQ(daq.readStatus(33), 0x0E);
  EXPECT_EQ(daq.readStatus(32), 0);
  EXPECT_EQ(daq.sendChipID(1, 9), 0);
  // Status 35 reads 0x91 after sendChipID(1, 9), that is 9 in the upper nibble and 1 in the lower.
  EXPECT_EQ(daq.readStatus(35), 0x91);
  EXPECT_EQ(daq.chkCmdStatus(12), 0);
  const std::string summary = emulator->stop().out;
  EXPECT_EQ(registerInSummary(summary, 1, 0, 29), 7) << summary;
}

TEST_F(RegisterController, WrongCodesFailWritesAndReads) {
  connect({"--wrong-code-every", "1"});
  EXPECT_EQ(writeChipRegister(29, 7), -1);
  EXPECT_EQ(daq.readUDPCommand(33, 33), 1);
}

TEST_F(RegisterController, DroppedReplyFailsOnlyThatRequest) {
  connect({"--drop-every", "2"});
  EXPECT_EQ(writeChipRegister(1, 1), 0);
  // Only the acknowledgement is dropped; the summary check below shows the emulator still applied
  // the write.
  EXPECT_EQ(writeChipRegister(2, 2), -1) << "its acknowledgement was left out";
  EXPECT_EQ(writeChipRegister(3, 3), 0);
  const std::string summary = emulator->stop().out;
  EXPECT_EQ(registerInSummary(summary, 1, 0, 2), 2) << "the write itself was applied";
}

TEST_F(RegisterController, DelayedAcknowledgementsStillCount) {
  connect({"--delay-ms", "50"});
  EXPECT_EQ(writeChipRegister(29, 7), 0);
  EXPECT_EQ(daq.readStatus(33), 0x01);
}

TEST_F(RegisterController, ReadBackArrivesOnTheCommandLink) {
  connect();
  daq.writeRegister(0, 32, 0x1234);
  // readRegister prints its dump to stdout, so stdout is captured to inspect it.
  testing::internal::CaptureStdout();
  daq.readRegister(0, 32);
  const std::string dump = testing::internal::GetCapturedStdout();
  EXPECT_NE(dump.find("  Address       : 32\n"), std::string::npos) << dump;
  // The dumped word 0x00201234 holds the address 32 (0x20) and the written value 0x1234.
  EXPECT_NE(dump.find("[0002] 0x00201234"), std::string::npos) << dump;
}

// ---- Operation with the example files -------------------------------------

// The example operation parameter file with the emulator's actual ports.
std::string operationFileFor(const testsupport::TempFolder& folder, int tcpPort, int udpPort) {
  std::string text;
  EXPECT_TRUE(readTextFile(std::string(FEI4_SOURCE_DIR) + "/config/operation.par", text));
  // Exactly this text must be in the example file; if it is not found the expectation fails and
  // the file is written unchanged.
  const std::string ports = "TCP_Port: 24 UDP_Port: 4660";
  const std::size_t at = text.find(ports);
  EXPECT_NE(at, std::string::npos) << text;
  if (at != std::string::npos)
    text.replace(at, ports.size(),
                 "TCP_Port: " + std::to_string(tcpPort) + " UDP_Port: " + std::to_string(udpPort));
  // The returned path points into `folder`, so the file exists only while the caller's folder
  // does.
  return folder.write("operation.par", text);
}

template <typename Controller>
std::string enableThroughOperation() {
  testsupport::TempFolder folder;
  const std::string system = std::string(FEI4_SOURCE_DIR) + "/config/system.cfg";
  // The same system configuration serves as the emulator's layout and as Operation's system config
  // below, so the modules and chips the host configures are the ones the emulator serves.
  EmulatorProcess emulator(kEmulator, withFreePorts({"--layout", system}));
  EXPECT_TRUE(emulator.listening()) << emulator.err();
  Controller daq;
  Operation operation;
  operation.setDaqController(&daq);
  EXPECT_EQ(operation.initialize(), 0);
  EXPECT_EQ(operation.readOperationPar(operationFileFor(folder, emulator.tcpPort(), emulator.udpPort())), 0);
  EXPECT_EQ(operation.readSystemConfig(system), 0);
  EXPECT_EQ(operation.configure(), 0);
  // enableDout and finalize run before stop() so that the returned summary covers the whole
  // session.
  operation.enableDout(0);
  operation.finalize();
  return emulator.stop().out;
}

// Operation's start-up set (register 20 written first and last) reaches the
// chip through either controller.
TEST(OperationWithExampleFiles, LoadsTheStartUpRegistersThroughEitherController) {
  std::vector<std::string> summaries;
  // The two runs are sequential, each against a fresh emulator process on its own free ports.
  summaries.push_back(enableThroughOperation<DaqControllerN>());
  summaries.push_back(enableThroughOperation<DaqControllerH>());
  for (const std::string& summary : summaries) {
    // Register 20 ends at 0x0041, the value of its last write.
    EXPECT_EQ(registerInSummary(summary, 1, 0, 20), 0x0041) << summary;
    EXPECT_EQ(registerInSummary(summary, 1, 0, 29), 0x0007);
    EXPECT_EQ(registerInSummary(summary, 1, 0, 14), 0xD5B7);
    EXPECT_EQ(registerInSummary(summary, 1, 0, 34), 0x000D);
    EXPECT_NE(summary.find("0 rejected"), std::string::npos);
  }
}

}  // namespace

