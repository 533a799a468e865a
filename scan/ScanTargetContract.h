#ifndef SCAN_SCANTARGETCONTRACT_H
#define SCAN_SCANTARGETCONTRACT_H

#include <string>
#include <vector>

#include "scan/ScanTarget.h"

namespace fei4 {

// Checks that an implementation of ScanTarget behaves as the scans expect,
// on a small corner of the chip so that it is quick also over a real link:
//  - the configuration snapshot is whole and writing it back restores it;
//  - writing one global register changes that word of the snapshot only;
//  - pixel values written are read back, out-of-range ones are refused;
//  - digital injection of a mask step hits exactly the selected, enabled
//    pixels, `count` times each, with 1-based wire coordinates;
//  - analog injection far above threshold hits them too; none without charge;
//  - a pulser setting beyond 1023 is refused; the charge per step is positive.
// Leaves the chip's configuration as it found it. Returns what failed, one
// line each; empty when the target conforms.
std::vector<std::string> checkScanTarget(ScanTarget& target);

}  // namespace fei4

#endif
