// Every change fei4ctl makes to a chip is checked: a command-link connection
// the board closes after its Nth message makes the later writes vanish while
// they still succeed locally, so only the chip's answer tells. Each row runs
// one command against the board emulator with that fault and compares the
// exit status, the message and what the chip holds in the emulator's state
// file with what was asked.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chip/RegisterMap.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/Process.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::EmulatorProcess;
using testsupport::ProcessResult;
using json = nlohmann::json;

constexpr char kBoard[] = "127.0.0.2";
constexpr int kSerialNumberRegister = 35;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

fei4::RegisterImage registersOf(const json& chip) {
  fei4::RegisterImage registers{};
  for (std::size_t a = 0; a < registers.size(); ++a) registers[a] = chip.at("registers").at(a).get<unsigned>();
  return registers;
}

unsigned fieldOf(const json& chip, const char* name) {
  const fei4::RegisterImage registers = registersOf(chip);
  return fei4::fieldValue(*fei4::findRegisterField(name), registers.data());
}

int enabledPixels(const json& chip) {
  int enabled = 0;
  for (const json& column : chip.at("pixels").at("enable"))
    for (char bit : column.get<std::string>()) enabled += bit == '1' ? 1 : 0;
  return enabled;
}

// What the commands below ask of the chip, judged on the emulator's chip.
bool holdsThreshold(const json& chip) { return fieldOf(chip, "Vthin_AltFine") == 150; }
bool holdsLoadedFile(const json& chip) {
  return fieldOf(chip, "Vthin_AltFine") == 150 && fieldOf(chip, "PlsrDAC") == 300 && fieldOf(chip, "Trig_Count") == 5;
}
bool holdsNoEnabledPixel(const json& chip) { return enabledPixels(chip) == 0; }
bool holdsDigitalInjectionSetUp(const json& chip) {
  return fieldOf(chip, "Colpr_Mode") == 3 && fieldOf(chip, "DIGHITIN_SEL") == 1;
}
bool isInRunMode(const json& chip) { return chip.at("mode") == "run"; }
// A scan puts back what bring-up wrote: the start-up image.
bool holdsStartupImage(const json& chip) {
  const fei4::RegisterImage held = registersOf(chip);
  const fei4::RegisterImage startup = fei4::startupRegisters();
  for (std::size_t a = 0; a < held.size(); ++a)
    if (static_cast<int>(a) != kSerialNumberRegister && held[a] != startup[a]) return false;
  return true;
}

class Fei4ctlVerify : public testing::Test {
 protected:
  // Runs command against a fresh emulator that closes the command link
  // after closeAfter messages (0: never) and gives the chip as the
  // emulator left it.
  ProcessResult runAgainstBoard(int closeAfter, std::vector<std::string> command, json& chip) {
    const std::string stateFile = folder.path() + "/state.json";
    std::vector<std::string> args = {"--address", kBoard,      "--tcp-port", "0",
                                     "--udp-port", "0",        "--state-file", stateFile, "-q"};
    if (closeAfter > 0) {
      args.push_back("--close-after");
      args.push_back(std::to_string(closeAfter));
    }
    EmulatorProcess board(FEI4_BOARD_EMULATOR_PATH, args);
    EXPECT_TRUE(board.listening()) << board.err();
    std::vector<std::string> full = {"--board",    kBoard, "--tcp-port", std::to_string(board.tcpPort()),
                                     "--udp-port", std::to_string(board.udpPort()), "--link", "command"};
    full.insert(full.end(), command.begin(), command.end());
    const ProcessResult result = testsupport::runProcess(FEI4_FEI4CTL_PATH, full, std::chrono::seconds(60));
    board.stop();
    std::ifstream in(stateFile);
    const json state = json::parse(in, nullptr, false);
    EXPECT_FALSE(state.is_discarded()) << "no state file";
    if (!state.is_discarded()) chip = state.at("chips").at(0);
    return result;
  }

  std::string writeFile(const std::string& name, const std::string& text) {
    const std::string path = folder.path() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  testsupport::TempFolder folder;
};

TEST_F(Fei4ctlVerify, ExitStatusAndMessageTellWhetherTheChipHoldsWhatWasAsked) {
  const std::string chipFile = writeFile("good.cfg", "Vthin_AltFine 150\nPlsrDAC 300\nTrig_Count 5\n");
  const std::string result = folder.path() + "/digital.h5";
  const std::vector<std::string> scan = {"scan",          "digital", "--region", "1:2,1:10", "--mask-steps", "2",
                                         "--injections",  "5",       "--no-plot", "-o",      result,         "--overwrite"};
  struct Row {
    const char* name;
    int closeAfter;
    std::vector<std::string> command;
    int exitStatus;
    const char* said;
    std::function<bool(const json&)> asked;
    bool chipHoldsIt;
  };
  const Row rows[] = {
      {"write", 0, {"write", "0", "Vthin_AltFine=150"}, 0, "written", holdsThreshold, true},
      {"write into a closed link", 1, {"write", "0", "Vthin_AltFine=150"}, 1,
       "Vthin_AltFine: register 20 of chip 1:0 was not written", holdsThreshold, false},
      // Without the read-back the vanished write is not seen: what the option
      // gives up.
      {"write unverified", 1, {"--no-verify", "write", "0", "Vthin_AltFine=150"}, 0, "written", holdsThreshold, false},
      {"load", 0, {"load", "0", chipFile}, 0, "loaded", holdsLoadedFile, true},
      {"load cut short", 4, {"load", "0", chipFile}, 1, "was not written", holdsLoadedFile, false},
      {"pixels mask", 0, {"pixels", "mask", "0", "none"}, 0, "0 pixels enabled", holdsNoEnabledPixel, true},
      // Whether the write itself or its read-back meets the closed link
      // first depends on when the board's reset arrives.
      {"pixels mask cut in the latch writes", 571, {"pixels", "mask", "0", "none"}, 1,
       "the pixel latches of chip 1:0", holdsNoEnabledPixel, false},
      // The latches arrived, their read-back did not: still a failure.
      {"pixels mask cut in the read-back", 1000, {"pixels", "mask", "0", "none"}, 1,
       "the pixel latches of chip 1:0 were not verified", holdsNoEnabledPixel, true},
      {"inject", 0, {"inject", "0", "digital"}, 0, "complete", holdsDigitalInjectionSetUp, true},
      {"inject cut in its set-up", 37, {"inject", "0", "digital"}, 1, "Colpr_Mode: register 22 of chip 1:0",
       holdsDigitalInjectionSetUp, false},
      {"trigger", 0, {"trigger", "0"}, 0, "complete", isInRunMode, true},
      {"trigger cut before the run", 2, {"trigger", "0"}, 1, "closed or refuses", isInRunMode, false},
      {"scan", 0, scan, 0, "complete", holdsStartupImage, true},
      {"scan cut while it measures", 900, scan, 1, "chip configuration not restored", holdsStartupImage, false},
      {"scan cut in its restore", 1200, scan, 1, "chip configuration not restored", holdsStartupImage, false},
      {"scan cut in its restore's read-back", 1230, scan, 1, "chip configuration not restored", holdsStartupImage, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json chip;
    const ProcessResult r = runAgainstBoard(row.closeAfter, row.command, chip);
    ASSERT_TRUE(r.exited) << "timed out: " << r.timedOut << "\n" << r.out << r.err;
    EXPECT_EQ(r.exitStatus, row.exitStatus) << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, row.said)) << r.out << r.err;
    ASSERT_FALSE(chip.is_null());
    EXPECT_EQ(row.asked(chip), row.chipHoldsIt)
        << "registers " << chip.at("registers").dump() << ", " << enabledPixels(chip) << " pixels enabled";
  }
}

// The register link has no read path of its own: its writes are made but
// said to be unverified.
TEST_F(Fei4ctlVerify, RegisterLinkWriteWarnsItIsNotVerified) {
  const std::string stateFile = folder.path() + "/state.json";
  EmulatorProcess board(FEI4_BOARD_EMULATOR_PATH, {"--address", kBoard, "--tcp-port", "0", "--udp-port", "0",
                                                   "--state-file", stateFile, "-q"});
  ASSERT_TRUE(board.listening()) << board.err();
  const ProcessResult r = testsupport::runProcess(
      FEI4_FEI4CTL_PATH,
      {"--board", kBoard, "--tcp-port", std::to_string(board.tcpPort()), "--udp-port", std::to_string(board.udpPort()),
       "--link", "register", "write", "0", "Vthin_AltFine=150"},
      std::chrono::seconds(30));
  board.stop();
  ASSERT_TRUE(r.exited) << r.out << r.err;
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "warning: not verified: register 20 of chip 1:0")) << r.err;
  std::ifstream in(stateFile);
  const json state = json::parse(in, nullptr, false);
  ASSERT_FALSE(state.is_discarded());
  EXPECT_TRUE(holdsThreshold(state.at("chips").at(0)));
}

}  // namespace
