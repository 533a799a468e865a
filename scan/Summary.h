#ifndef SCAN_SUMMARY_H
#define SCAN_SUMMARY_H

#include <string>

#include "scan/ScanResult.h"

namespace fei4 {

// A few lines for the operator after a scan: what ran and how it ended,
// the main figures (mean and spread of threshold and noise, ToT, trims,
// noisy pixels), how many pixels fail, and the time taken.
std::string summaryText(const ScanResult& result);

}  // namespace fei4

#endif
