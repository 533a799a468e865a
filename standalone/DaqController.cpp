/*
 * Implements the standalone controller by passing each request to a RegisterLink built fresh over
 * the controller's one UDP manager on every call. initialize creates the receive buffer, and
 * configure opens the socket only once that buffer exists. Whether a request is refused is decided
 * by the link. enableDout writes a fixed startup register sequence.
 */
#include "standalone/DaqController.h"

#include "chip/RegisterLink.h"
#include "chip/StartupSequence.h"

namespace orlith {
namespace {

// Ring size passed to createBuffer by initialize.
constexpr unsigned int kRingSize = 10000;

// Shared by every RegisterLink this file builds.
const fei4::RegisterLinkNames kNames = {"orlith::DaqController", "setChipID", "setChipMask",
                                  "--CMD >> Set Chip Mask"};

// The register link on the controller's UDP manager.
fei4::RegisterLink registerLink(CommunicationMgr& udp) { return fei4::RegisterLink(udp, kNames); }

}  // namespace

DaqController::DaqController() = default;

// The channel is closed on destruction whether or not configure ran.
DaqController::~DaqController() { mComm.close(); }

int DaqController::initialize() {
  // Returns 0 whatever createBuffer does.
  mComm.createBuffer(kRingSize, "UDP");
  return 0;
}

int DaqController::configure() {
  // configure needs the buffer from initialize. Without it, the link reports the problem and -1 is
  // returned with no socket opened; otherwise the result is createUDPSocket's.
  if (!mComm.mBuffer) {
    registerLink(mComm).reportNotInitialized();
    return -1;
  }
  return mComm.createUDPSocket();
}

// Holds nothing to release; the channel stays open until destruction.
int DaqController::finalize() { return 0; }

// Each forwarding method builds a new link and returns the link's result unchanged.
int DaqController::sendCommand(int rw, int commandID, int size, int address, char* payload) {
  return registerLink(mComm).send(rw, commandID, size, address, payload);
}

int DaqController::writeCommand(int commandID, int size, int address, char* payload) {
  return registerLink(mComm).write(commandID, size, address, payload);
}

int DaqController::readCommand(int commandID, int address) { return registerLink(mComm).read(commandID, address); }

int DaqController::readStatus(int reg) { return registerLink(mComm).readStatus(reg); }

int DaqController::chkDoutReadiness(int chip) { return registerLink(mComm).chkDoutReadiness(chip); }

int DaqController::chkCmdStatus(int reg) { return registerLink(mComm).chkCmdStatus(reg); }

int DaqController::setChipID(int chipIndex, int chipID) { return registerLink(mComm).sendChipID(chipIndex, chipID); }

int DaqController::setChipMask(int mask) { return registerLink(mComm).sendChipMask(mask); }

int DaqController::setConfMode(int chip) { return registerLink(mComm).setConfMode(chip); }

int DaqController::setRunMode(int chip) { return registerLink(mComm).setRunMode(chip); }

int DaqController::globalPulse(int chip, int width) { return registerLink(mComm).globalPulse(chip, width); }

int DaqController::globalReset(int chip) { return registerLink(mComm).globalReset(chip); }

int DaqController::writeRegister(int chip, int address, unsigned short value) {
  return registerLink(mComm).writeRegister(chip, address, value);
}

int DaqController::eventCounterReset(int chip) { return registerLink(mComm).eventCounterReset(chip); }

int DaqController::bunchCounterReset(int chip) { return registerLink(mComm).bunchCounterReset(chip); }

// Only the request goes out; its result is the send's, not the register's value.
int DaqController::readRegister(int chip, int address) { return registerLink(mComm).requestRegisterRead(chip, address); }

int DaqController::enableDout(int chip) {
  // If the link is not usable, nothing is written and -1 is returned. Otherwise each startup write
  // goes through writeRegister in sequence order, each write's result is not checked, and 0 is
  // returned.
  if (!registerLink(mComm).usable()) return -1;
  constexpr fei4::StartupSequence kSequence = fei4::StartupSequence::kThresholdFirstEncodingOn;
  for (int i = 0; i < fei4::startupWriteCount(kSequence); ++i) {
    const fei4::RegisterValue reg = fei4::startupWrite(kSequence, i);
    writeRegister(chip, reg.address, reg.value);
  }
  return 0;
}

}  // namespace orlith
