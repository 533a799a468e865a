// The analog scan: every pixel injected with a charge well above any
// threshold through the pulser; shows the analog front end answering.
#include "scan/OccupancyScan.h"
#include "scan/ScanEntryPoints.h"

namespace fei4 {

Status runAnalogScan(ScanRun& run, RestoreOnExit&) {
  return occupancyScan(run, pulserDacForCharge(run.settings().analogCharge, run.result().electronsPerPulserStep),
                       "analog");
}

std::string analogSummary(const ScanResult& result) { return occupancyLines(result); }

}  // namespace fei4
