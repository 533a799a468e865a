/*
 * Defines the base controller's operations, each of which does nothing and returns 0, and closes
 * both socket managers when a controller is destroyed.
 */
#include "daq/DaqController.h"

DaqController::DaqController() = default;

DaqController::~DaqController() {
  // The TCP link is closed before the UDP link, both inside the destructor's body.
  mTcpComm.close();
  mUdpComm.close();
}

int DaqController::initialize() { return 0; }
int DaqController::configure() { return 0; }
int DaqController::finalize() { return 0; }
int DaqController::BCReset() { return 0; }
int DaqController::ECReset() { return 0; }
int DaqController::calPulse() { return 0; }
int DaqController::readRegister(int, int) { return 0; }
int DaqController::writeRegister(int, int, unsigned short) { return 0; }
int DaqController::globalReset(int) { return 0; }
int DaqController::globalPulse(int, int) { return 0; }
int DaqController::setRunMode(int) { return 0; }
int DaqController::setConfMode(int) { return 0; }
