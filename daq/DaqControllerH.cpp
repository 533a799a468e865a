#include "daq/DaqControllerH.h"

#include <iostream>

#include "chip/RegisterLink.h"
#include "chip/StartupSequence.h"
#include "comm/GlobalConfig.h"

namespace {

constexpr unsigned int kRingSize = 10000;

const fei4::RegisterLinkNames kNames = {"DaqControllerH", "sendChipID", "sendChipMask", "--CMD >> Send Chip Mask"};

// The register link on the controller's UDP manager.
fei4::RegisterLink registerLink(CommunicationMgr& udp) { return fei4::RegisterLink(udp, kNames); }

}  // namespace

DaqControllerH::DaqControllerH() : mResetChip(0) {}

DaqControllerH::~DaqControllerH() = default;

bool DaqControllerH::initialized() const { return mTcpComm.mBuffer && mUdpComm.mBuffer; }

int DaqControllerH::initialize() {
  mTcpComm.createBuffer(kRingSize, "TCP");
  mUdpComm.createBuffer(kRingSize, "UDP");
  return 0;
}

int DaqControllerH::configure() {
  if (!initialized()) {
    registerLink(mUdpComm).reportNotInitialized();
    return -1;
  }
  // A board without its TCP side still takes register writes: the
  // connection's outcome shows in the manager's own messages only.
  mTcpComm.connect();
  return mUdpComm.createUDPSocket();
}

int DaqControllerH::finalize() { return 0; }

int DaqControllerH::BCReset() { return registerLink(mUdpComm).bunchCounterReset(mResetChip); }

int DaqControllerH::ECReset() { return registerLink(mUdpComm).eventCounterReset(mResetChip); }

int DaqControllerH::calPulse() { return 0; }

int DaqControllerH::readRegister(int chip, int address) {
  if (!initialized()) {
    registerLink(mUdpComm).reportNotInitialized();
    return -1;
  }
  // The read-back comes on the command link: one that arrived late for an
  // earlier request must not pass for this one's.
  mTcpComm.discardStaleInput();
  if (registerLink(mUdpComm).requestRegisterRead(chip, address) != 0) return -1;
  if (mTcpComm.mSocket <= 0) {
    // Reading would take bytes from whatever descriptor 0 is.
    if (verbosityAtLeast(VerbosityLevel::kErrors)) {
      std::cout << "Error!! (DaqControllerH) no TCP connection to read the register back from." << std::endl;
    }
    return -1;
  }
  CommandSet readBack;
  mTcpComm.read(readBack);
  readBack.dump(std::cout);
  return 0;
}

int DaqControllerH::writeRegister(int chip, int address, unsigned short value) {
  return registerLink(mUdpComm).writeRegister(chip, address, value);
}

int DaqControllerH::globalReset(int chip) { return registerLink(mUdpComm).globalReset(chip); }

int DaqControllerH::globalPulse(int chip, int width) { return registerLink(mUdpComm).globalPulse(chip, width); }

int DaqControllerH::setRunMode(int chip) { return registerLink(mUdpComm).setRunMode(chip); }

int DaqControllerH::setConfMode(int chip) { return registerLink(mUdpComm).setConfMode(chip); }

int DaqControllerH::sendUDPCommand(int rw, int commandID, int size, int address, char* payload) {
  return registerLink(mUdpComm).send(rw, commandID, size, address, payload);
}

int DaqControllerH::writeUDPCommand(int commandID, int size, int address, char* payload) {
  return registerLink(mUdpComm).write(commandID, size, address, payload);
}

int DaqControllerH::readUDPCommand(int commandID, int address) { return registerLink(mUdpComm).read(commandID, address); }

int DaqControllerH::readStatus(int reg) { return registerLink(mUdpComm).readStatus(reg); }

int DaqControllerH::chkDoutReadiness(int chip) { return registerLink(mUdpComm).chkDoutReadiness(chip); }

int DaqControllerH::chkCmdStatus(int reg) { return registerLink(mUdpComm).chkCmdStatus(reg); }

int DaqControllerH::sendChipID(int chipIndex, int chipID) { return registerLink(mUdpComm).sendChipID(chipIndex, chipID); }

int DaqControllerH::sendChipMask(int mask) { return registerLink(mUdpComm).sendChipMask(mask); }

int DaqControllerH::enableDout(int chip) {
  if (!registerLink(mUdpComm).usable()) return -1;
  constexpr fei4::StartupSequence kSequence = fei4::StartupSequence::kImage;
  for (int i = 0; i < fei4::startupWriteCount(kSequence); ++i) {
    const fei4::RegisterValue reg = fei4::startupWrite(kSequence, i);
    writeRegister(chip, reg.address, reg.value);
  }
  return 0;
}

namespace {

int needsCommandLink(const char* operation) {
  if (verbosityAtLeast(VerbosityLevel::kErrors))
    std::cerr << "ERROR in DaqControllerH::" << operation
              << "(...) : needs the command link (DaqControllerN); the register link has no path for it" << std::endl;
  return -1;
}

}  // namespace

int DaqControllerH::sendCommandBits(const std::vector<unsigned char>&) { return needsCommandLink("sendCommandBits"); }

int DaqControllerH::trigger(int) { return needsCommandLink("trigger"); }

int DaqControllerH::writeFrontEnd(int, const std::vector<unsigned char>&) { return needsCommandLink("writeFrontEnd"); }

int DaqControllerH::writePixelConfig(int, const FEI4B&) { return needsCommandLink("writePixelConfig"); }

int DaqControllerH::readPixelConfig(int, FEI4B&) { return needsCommandLink("readPixelConfig"); }
