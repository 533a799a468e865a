#ifndef SCAN_SCANS_H
#define SCAN_SCANS_H

#include <atomic>
#include <functional>
#include <string>

#include "scan/ScanResult.h"
#include "scan/ScanSettings.h"
#include "scan/ScanTarget.h"

namespace fei4 {

// Progress: the fraction of the scan's steps done (0..1) and what it is doing.
using ProgressCallback = std::function<void(double fraction, const std::string& text)>;

struct ScanControl {
  ProgressCallback progress;                  // may be empty
  const std::atomic<bool>* cancel = nullptr;  // when it turns true the scan stops after the current step
  // Called after each finished step with the result so far, so that it can
  // be kept (the result file grows with it); false stops the scan as a
  // cancel would. May be empty.
  std::function<bool(const ScanResult&)> stepFinished;
};

// Runs one scan on the target. The chip's configuration is read first and
// written back at the end, whether the scan completed, failed or was
// cancelled; a completed tuning or noise scan then leaves its outcome (the
// tuned TDAC or FDAC of the scanned pixels, the mask of the noisy pixels)
// on the chip when settings.applyResult is set. What was measured before a
// failure or cancellation is kept in the result. Never throws.
ScanResult runScan(ScanTarget& target, const ScanSettings& settings, const ScanControl& control = {});

}  // namespace fei4

#endif
