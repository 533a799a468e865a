#ifndef SCAN_SCANENTRYPOINTS_H
#define SCAN_SCANENTRYPOINTS_H

// Internal to the library: the run and summary functions the scan table
// names, declared from the table itself; each is defined in its scan's file.

#include <string>

#include "scan/ScanResult.h"
#include "chip/Result.h"

namespace fei4 {

class ScanRun;
class RestoreOnExit;

#define FEI4_SCAN(kind, name, run, summary, ...)     \
  Result run(ScanRun& scanRun, RestoreOnExit& restore); \
  std::string summary(const ScanResult& result);
#include "scan/ScanList.inc"
#undef FEI4_SCAN

}  // namespace fei4

#endif
