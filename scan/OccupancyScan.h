#ifndef SCAN_OCCUPANCYSCAN_H
#define SCAN_OCCUPANCYSCAN_H

// Internal to the library: what the digital and the analog scan share.

#include <string>

#include "scan/ScanRun.h"

namespace fei4 {

// Hits per pixel with every pixel injected once per mask step; pulserDac -1
// leaves the pulser alone (digital injection).
Result occupancyScan(ScanRun& run, int pulserDac, const char* what);
// How many pixels saw every injection, fewer or more.
std::string occupancyLines(const ScanResult& result);

}  // namespace fei4

#endif
