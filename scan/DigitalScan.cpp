// The digital scan: every pixel's discriminator output fired directly,
// `injections` times; shows the readout chain without the analog front end.
#include "scan/OccupancyScan.h"
#include "scan/ScanEntryPoints.h"

namespace fei4 {

Result runDigitalScan(ScanRun& run, RestoreOnExit&) { return occupancyScan(run, -1, "digital"); }

std::string digitalSummary(const ScanResult& result) { return occupancyLines(result); }

}  // namespace fei4
