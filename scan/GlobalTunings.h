#ifndef SCAN_GLOBALTUNINGS_H
#define SCAN_GLOBALTUNINGS_H

// Internal to the library: the two global tunings as steps the tuning chain
// runs too. Each works on result.globalRegistersAfter (the chip's register
// image as the scan keeps it), leaves its best value on the chip, and says
// through run.missedTarget() when it could not reach the target.

#include "scan/RestoreOnExit.h"
#include "scan/ScanRun.h"

namespace fei4 {

// The GDAC (Vthin_AltCoarse x 256 + Vthin_AltFine) for which the pixels see
// half of the injections at the target threshold.
Result tuneGlobalThreshold(ScanRun& run);
// PrmpVbpf for the target mean ToT at the ToT charge.
Result tuneGlobalFeedback(ScanRun& run);

// Leaves on the chip, after the restore, every global register the scan changed.
void leaveChangedRegisters(const ScanResult& result, RestoreOnExit& restore);

}  // namespace fei4

#endif
