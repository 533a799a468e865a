/*
 * Counts the hits of each pixel over every mask step of a run, then sums up how many scanned
 * pixels saw exactly the configured number of injections. occupancyScan drives the run one step at
 * a time and adds one to a pixel's occupancy for each hit that the injection reports.
 * occupancyLines reads that map back, looking only at pixels marked scanned.
 */
#include "scan/OccupancyScan.h"

#include "scan/SummaryLines.h"

namespace fei4 {

Result occupancyScan(ScanRun& run, int pulserDac, const char* what) {
  ScanResult& r = run.result();
  // Starts every pixel at zero, so counts left in the result by an earlier use never add in.
  r.occupancy = PixelMap<std::uint32_t>(0);
  auto& occupancy = r.occupancy.values();
  run.addPlannedSteps(run.maskSteps());
  for (int step = 0; step < run.maskSteps(); ++step) {
    // A cancel ends the loop and still returns success, keeping the steps already counted.
    if (run.cancelRequested()) break;
    Result status = run.injectStep(step, pulserDac, [&](std::size_t index, int) { ++occupancy[index]; });
    if (!status) return status;
    run.markMeasured(step);
    run.stepDone(stepText(what, step, run.maskSteps()));
  }
  return Result::success();
}

std::string occupancyLines(const ScanResult& r) {
  const std::uint32_t expected = static_cast<std::uint32_t>(r.settings.injections);
  std::size_t exact = 0, fewer = 0, more = 0;
  for (std::size_t p = 0; p < r.occupancy.values().size(); ++p) {
    if (!r.scanned.values()[p]) continue;
    const std::uint32_t hits = r.occupancy.values()[p];
    (hits == expected ? exact : hits < expected ? fewer : more) += 1;
  }
  return summaryLine("occupancy", std::to_string(exact) + " pixels with " + std::to_string(expected) +
                                      " hits, " + std::to_string(fewer) + " with fewer, " +
                                      std::to_string(more) + " with more") +
         summaryLine("failing", std::to_string(fewer + more) + " pixels");
}

}  // namespace fei4
