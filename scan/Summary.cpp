/*
 * Builds the operator's text summary of a finished scan. The header line names the scan and its
 * outcome, then come the region and mask steps, the configuration source, the lines from the
 * scan's own summary function in the scan table, and the time.
 */
#include "scan/Summary.h"

#include <string>

#include "scan/ScanTable.h"
#include "scan/SummaryLines.h"

namespace fei4 {

std::string summaryText(const ScanResult& r) {
  const ScanSettings& s = r.settings;
  const ScanDefinition& scan = scanDefinition(s.kind);
  std::string text = std::string(scan.name) + " scan " + outcomeName(r.outcome);
  if (!r.message.empty()) text += ": " + r.message;
  text += "\n";
  // The pixel count is of the scanned flags, so after a cancel it can be below the region's size.
  text += summaryLine("pixels", std::to_string(countSet(r.scanned)) + " measured in columns " +
                                    std::to_string(s.region.firstColumn) + "-" + std::to_string(s.region.lastColumn) +
                                    ", rows " + std::to_string(s.region.firstRow) + "-" +
                                    std::to_string(s.region.lastRow) + ", " + std::to_string(s.maskSteps) +
                                    " mask steps");
  if (!r.configurationSource.empty()) text += summaryLine("configuration", r.configurationSource);
  // Skipped when no pixel map was filled.
  if (!r.scanned.empty()) text += scan.summary(r);
  text += summaryLine("time", format("%.1f s", r.seconds) + ", " + std::to_string(r.stepsDone) + " of " +
                                  std::to_string(r.stepsTotal) + " steps");
  return text;
}

}  // namespace fei4
