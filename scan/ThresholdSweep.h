#ifndef SCAN_THRESHOLDSWEEP_H
#define SCAN_THRESHOLDSWEEP_H

// Internal to the library: the threshold scan's sweep and fit, which the
// tuning chain runs too, over a window around its target.

#include <vector>

#include "scan/ScanRun.h"

namespace fei4 {

// Injects every mask step at each pulser setting, fits each pixel's S-curve
// and fills the result's S-curves, thresholds and noise (pulser steps and
// electrons). Fits what was measured also after a failure or cancellation.
Result sweepThresholds(ScanRun& run, const std::vector<int>& pulserDacs);

}  // namespace fei4

#endif
