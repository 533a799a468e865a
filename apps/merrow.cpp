// Configures one FE-I4B chip through the board's firmware registers: loads
// the chip's start-up register values, writes global register 29 and reads
// global register 32 back. Takes no arguments and reads no files.
//
// Exit status: 0 when every request was answered as it should be; 255 when
// the controller could not be set up; 1 when a request failed or went
// unanswered (each reply is waited for at most 1 s and a request sent at
// most 4 times; a board that stays silent ends the sequence there).
#include <iostream>

#include "comm/GlobalConfig.h"
#include "comm/RequestOutcome.h"
#include "daq/DaqControllerH.h"
#include "daq/System.h"

namespace {

constexpr int kTcpPort = 24;
constexpr int kUdpPort = 4660;
constexpr int kReplyTimeoutMs = 1000;
constexpr int kResends = 3;
constexpr int kSetUpFailed = -1;
constexpr int kRequestFailed = 1;

int runChipSetup(DaqControllerH& daq, int chip) {
  if (daq.initialize() != 0) return kSetUpFailed;
  daq.mTcpComm.setIPAddressPort(BOARD_ADDRESS, kTcpPort);
  daq.mUdpComm.setIPAddressPort(BOARD_ADDRESS, kUdpPort);
  daq.mTcpComm.setReceiveTimeout(kReplyTimeoutMs);
  daq.mUdpComm.setReceiveTimeout(kReplyTimeoutMs);
  daq.setRetries(kResends);
  if (daq.configure() != 0) return kSetUpFailed;
  const auto boardIsSilent = [&] { return daq.lastRequest().outcome == RequestOutcome::kNoReply; };
  daq.enableDout(chip);
  if (!boardIsSilent()) daq.writeRegister(chip, 29, 7);
  if (!boardIsSilent()) daq.readRegister(chip, 32);
  return daq.lastRequest().failures == 0 ? 0 : kRequestFailed;
}

}  // namespace

int main() {
  GlobalConfig::get()->mVerbosity = VerbosityLevel::kTrace;

  System system;
  int moduleNumber = 1;
  int chipNumber = 0;
  system.createModules(&moduleNumber, 1);
  system.createChips(moduleNumber, &chipNumber, 1);
  system.print(std::cout);

  DaqControllerH daq;
  return runChipSetup(daq, chipNumber);
}
