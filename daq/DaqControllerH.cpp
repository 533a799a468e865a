#include "daq/DaqControllerH.h"

#include <iostream>

#include "comm/GlobalConfig.h"

namespace {

constexpr unsigned int kRingSize = 10000;

const RegisterLinkNames kNames = {"DaqControllerH", "sendChipID", "sendChipMask", "--CMD >> Send Chip Mask"};

}  // namespace

DaqControllerH::DaqControllerH() : mResetChip(0) {}

DaqControllerH::~DaqControllerH() = default;

RegisterLink DaqControllerH::link() { return RegisterLink(mUdpComm, kNames, &mRequests); }

void DaqControllerH::setRetries(int retries) { mRequests.retries = retries > 0 ? retries : 0; }

bool DaqControllerH::initialized() const { return mTcpComm.mBuffer && mUdpComm.mBuffer; }

int DaqControllerH::initialize() {
  mTcpComm.createBuffer(kRingSize, "TCP");
  mUdpComm.createBuffer(kRingSize, "UDP");
  return 0;
}

int DaqControllerH::configure() {
  if (!initialized()) {
    link().reportNotInitialized();
    return -1;
  }
  // A board without its TCP side still takes register writes: the
  // connection's outcome shows in the manager's own messages only.
  mTcpComm.connect();
  return mUdpComm.createUDPSocket();
}

int DaqControllerH::finalize() { return 0; }

int DaqControllerH::BCReset() { return link().bunchCounterReset(mResetChip); }

int DaqControllerH::ECReset() { return link().eventCounterReset(mResetChip); }

int DaqControllerH::calPulse() { return 0; }

int DaqControllerH::readRegister(int chip, int address) {
  if (!initialized()) {
    link().reportNotInitialized();
    return -1;
  }
  // The read-back comes on the command link: one that arrived late for an
  // earlier request must not pass for this one's.
  mTcpComm.discardStaleInput();
  if (link().requestRegisterRead(chip, address) != 0) return -1;
  if (mTcpComm.mSocket <= 0) {
    // Reading would take bytes from whatever descriptor 0 is.
    if (verbosityAtLeast(200)) {
      std::cout << "Error!! (DaqControllerH) no TCP connection to read the register back from." << std::endl;
    }
    return -1;
  }
  CommandSet readBack;
  mTcpComm.read(readBack);
  readBack.dump(std::cout);
  return 0;
}

bool DaqControllerH::receiveReadBack(CommandSet& readBack) {
  if (mTcpComm.read(readBack) == 0) return true;
  mRequests.outcome = failedReadOutcome(mTcpComm);
  return false;
}

int DaqControllerH::readRegisterValue(int chip, int address) {
  if (!initialized()) {
    link().reportNotInitialized();
    mRequests.outcome = RequestOutcome::kNotSent;
    return -1;
  }
  if (mTcpComm.mSocket <= 0) {
    if (verbosityAtLeast(200)) {
      std::cout << "Error!! (DaqControllerH) no TCP connection to read the register back from." << std::endl;
    }
    mRequests.outcome = RequestOutcome::kNotSent;
    return -1;
  }
  for (int attempt = 0;; ++attempt) {
    mTcpComm.discardStaleInput();
    link().requestRegisterRead(chip, address);
    if (mRequests.outcome != RequestOutcome::kDone) return -1;
    CommandSet readBack;
    if (receiveReadBack(readBack)) {
      const unsigned char* p = readBack.payload();
      // The firmware's read-back names channel and register before the value.
      const bool fits = readBack.rw() == 0xC8 && readBack.payloadSize() >= 4 && p[0] == (chip & 0xFF) &&
                        p[1] == (address & 0xFF);
      mRequests.outcome = fits ? RequestOutcome::kDone : RequestOutcome::kWrongReply;
      return fits ? (p[2] << 8) | p[3] : -1;
    }
    if (mRequests.outcome != RequestOutcome::kNoReply || attempt >= mRequests.retries) return -1;
  }
}

int DaqControllerH::writeRegister(int chip, int address, unsigned short value) {
  return link().writeRegister(chip, address, value);
}

int DaqControllerH::globalReset(int chip) { return link().globalReset(chip); }

int DaqControllerH::globalPulse(int chip, int width) { return link().globalPulse(chip, width); }

int DaqControllerH::setRunMode(int chip) { return link().setRunMode(chip); }

int DaqControllerH::setConfMode(int chip) { return link().setConfMode(chip); }

int DaqControllerH::sendUDPCommand(int rw, int commandID, int size, int address, char* payload) {
  return link().send(rw, commandID, size, address, payload);
}

int DaqControllerH::writeUDPCommand(int commandID, int size, int address, char* payload) {
  return link().write(commandID, size, address, payload);
}

int DaqControllerH::readUDPCommand(int commandID, int address) { return link().read(commandID, address); }

int DaqControllerH::readStatus(int reg) { return link().readStatus(reg); }

int DaqControllerH::chkDoutReadiness(int chip) { return link().chkDoutReadiness(chip); }

int DaqControllerH::chkCmdStatus(int reg) { return link().chkCmdStatus(reg); }

int DaqControllerH::sendChipID(int chipIndex, int chipID) { return link().sendChipID(chipIndex, chipID); }

int DaqControllerH::sendChipMask(int mask) { return link().sendChipMask(mask); }

int DaqControllerH::enableDout(int chip) {
  if (!link().usable()) return -1;
  for (const StartupRegisterValue& reg : kStartupRegisterValues) writeRegister(chip, reg.address, reg.value);
  return 0;
}
