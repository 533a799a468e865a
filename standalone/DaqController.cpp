#include "standalone/DaqController.h"

namespace orlith {
namespace {

constexpr unsigned int kRingSize = 10000;

const RegisterLinkNames kNames = {"orlith::DaqController", "setChipID", "setChipMask",
                                  "--CMD >> Set Chip Mask"};

// This controller sets register 20 once before the start-up values (which
// set it again) and gives register 29 a value of its own.
constexpr StartupRegisterValue kFirstWrite = {20, 0x2641};
constexpr StartupRegisterValue kOwnRegister29 = {29, 0x0007};

}  // namespace

DaqController::DaqController() = default;

DaqController::~DaqController() { mComm.close(); }

RegisterLink DaqController::link() { return RegisterLink(mComm, kNames); }

int DaqController::initialize() {
  mComm.createBuffer(kRingSize, "UDP");
  return 0;
}

int DaqController::configure() {
  if (!mComm.mBuffer) {
    link().reportNotInitialized();
    return -1;
  }
  return mComm.createUDPSocket();
}

int DaqController::finalize() { return 0; }

int DaqController::sendCommand(int rw, int commandID, int size, int address, char* payload) {
  return link().send(rw, commandID, size, address, payload);
}

int DaqController::writeCommand(int commandID, int size, int address, char* payload) {
  return link().write(commandID, size, address, payload);
}

int DaqController::readCommand(int commandID, int address) { return link().read(commandID, address); }

int DaqController::readStatus(int reg) { return link().readStatus(reg); }

int DaqController::chkDoutReadiness(int chip) { return link().chkDoutReadiness(chip); }

int DaqController::chkCmdStatus(int reg) { return link().chkCmdStatus(reg); }

int DaqController::setChipID(int chipIndex, int chipID) { return link().sendChipID(chipIndex, chipID); }

int DaqController::setChipMask(int mask) { return link().sendChipMask(mask); }

int DaqController::setConfMode(int chip) { return link().setConfMode(chip); }

int DaqController::setRunMode(int chip) { return link().setRunMode(chip); }

int DaqController::globalPulse(int chip, int width) { return link().globalPulse(chip, width); }

int DaqController::globalReset(int chip) { return link().globalReset(chip); }

int DaqController::writeRegister(int chip, int address, unsigned short value) {
  return link().writeRegister(chip, address, value);
}

int DaqController::eventCounterReset(int chip) { return link().eventCounterReset(chip); }

int DaqController::bunchCounterReset(int chip) { return link().bunchCounterReset(chip); }

int DaqController::readRegister(int chip, int address) { return link().requestRegisterRead(chip, address); }

int DaqController::enableDout(int chip) {
  if (!link().usable()) return -1;
  writeRegister(chip, kFirstWrite.address, kFirstWrite.value);
  for (const StartupRegisterValue& reg : kStartupRegisterValues) {
    writeRegister(chip, reg.address,
                  reg.address == kOwnRegister29.address ? kOwnRegister29.value : reg.value);
  }
  return 0;
}

}  // namespace orlith
