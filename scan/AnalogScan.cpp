// The analog scan: every pixel injected with a charge well above any
// threshold through the pulser; shows the analog front end answering.
#include "scan/OccupancyScan.h"
#include "scan/ScanEntryPoints.h"
#include "scan/SummaryLines.h"

namespace fei4 {

Result runAnalogScan(ScanRun& run, RestoreOnExit&) {
  return occupancyScan(run, pulserDacForCharge(run.settings().analogCharge, run.result().electronsPerPulserStep),
                       "analog");
}

std::string analogSummary(const ScanResult& r) {
  // The charge as injected: the pulser has whole steps and a range.
  const int pulserDac = pulserDacForCharge(r.settings.analogCharge, r.electronsPerPulserStep);
  return summaryLine("charge", format("%8.0f e injected (pulser %d), %.0f e asked", pulserDac * r.electronsPerPulserStep,
                                      pulserDac, r.settings.analogCharge)) +
         occupancyLines(r);
}

}  // namespace fei4
