#ifndef DAQ_OPERATION_H
#define DAQ_OPERATION_H

#include <cstdint>
#include <ostream>
#include <string>

#include "daq/DaqController.h"
#include "daq/System.h"

// Ties a readout controller to the description of a test set-up: reads the
// operation parameter file (board address, ports, firmware type) and the
// system configuration file (detector layout), hands address and ports to the
// controller's socket managers and drives the controller through set-up.
//
// The controller is borrowed, never owned: the caller constructs the one that
// fits the board, hands it over with setDaqController and destroys it as its
// concrete type after the Operation is done with it.
//
// Progress lines print from verbosity 400 on; errors print at every level.
class Operation {
 public:
  // Bits of mStatus. Bits are only ever set.
  static constexpr std::uint64_t kControllerSet = 1u << 0;
  static constexpr std::uint64_t kInitialized = 1u << 1;
  static constexpr std::uint64_t kSystemDefined = 1u << 2;
  static constexpr std::uint64_t kParametersRead = 1u << 3;

  Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  ~Operation();

  void setDaqController(DaqController* daq);
  // Initialises the controller; -1 when none was handed over.
  int initialize();
  // Reads "IP_Address:", "TCP_Port:", "UDP_Port:" and "Firmware_Type:" pairs;
  // -1 when the file cannot be opened. Keys missing from the file leave their
  // members as they were.
  int readOperationPar(const std::string& fileName);
  void printOperationPar(std::ostream& os);
  // Reads the detector layout: lines "Module <n>: <chip> <chip> ...", up to
  // four chips per module; -1 when the file cannot be opened.
  //
  // The "Module" entries of one file together describe the whole detector,
  // so a file with at least one valid entry replaces whatever mSystem held
  // before (also the layout of an earlier file); a file without a valid
  // entry leaves mSystem as it was. The same module number twice: the later
  // entry wins. Malformed module or chip tokens and chips beyond the fourth
  // are reported on standard error with file, line and token, and skipped.
  int readSystemConfig(const std::string& fileName);
  // Passes address and ports (the UDP port only for firmware type 2) to the
  // controller's managers and configures it; -1 before initialize and
  // readOperationPar succeeded or without a controller, otherwise the
  // controller's own result.
  int configure();
  // Writes the fixed start-up register set into one chip; 0, or -1 without a
  // controller.
  int enableDout(int chip);
  int finalize();

  System mSystem;
  DaqController* mDaq;
  std::string mIPAddress;
  std::int32_t mTCPPort;
  std::int32_t mUDPPort;
  std::int32_t mFirmwareType;
  std::uint64_t mStatus;
};

// When key equals name exactly, reads a decimal integer from the start of
// value into target (leading white space and a sign allowed, anything after
// the digits ignored). A value that does not begin with a number leaves
// target as it was; so does one too large for an int, which is reported on
// standard error. A different key does nothing.
void setParameter(std::string& key, std::string& value, int& target, const std::string& name);

#endif
