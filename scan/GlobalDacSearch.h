#ifndef SCAN_GLOBALDACSEARCH_H
#define SCAN_GLOBALDACSEARCH_H

// Internal to the library: the bisection both global tunings run over one
// DAC of the whole chip, and the measurements they take.

#include <functional>
#include <string>

#include "scan/ScanRun.h"

namespace fei4 {

// What one measurement at a DAC value said: how far from the target
// (smaller is better; infinity when it says nothing) and which way the DAC
// must move (+1, -1; 0 when it cannot tell).
struct GlobalMeasure {
  double distance = 0;
  int move = 0;
};

struct GlobalDacSearch {
  const char* name;  // in progress texts
  int maximum;       // the DAC runs 0..maximum
  // Puts a value on the chip.
  std::function<Result(int value)> apply;
  // Measures at the value on the chip; a cancelled measurement leaves
  // run.cancelled() set and its answer is not used.
  std::function<Result(GlobalMeasure& out)> measure;
};

// Bisects 0..maximum, keeping the value that measured closest, then puts it
// on the chip and measures there once more, so that what the result says
// about the chosen value was measured with it. `best` is the chosen value,
// `last` that final measurement.
Result searchGlobalDac(ScanRun& run, const GlobalDacSearch& search, int& best, GlobalMeasure& last);

// Injects every mask step at the pulser setting and counts, per pixel, the
// hits and their ToT: into result.occupancy, and (keepTot) result.totMean
// and result.totSigma. `whole` is false when a cancel stopped it.
Result measureAtCharge(ScanRun& run, int pulserDac, const std::string& what, bool keepTot, bool& whole);

// The measured pixels' hits over their injections (0..1), and their mean
// ToT over all hits (NaN without hits).
double occupancyFraction(const ScanResult& result);
double meanTotOfHits(const ScanResult& result);

}  // namespace fei4

#endif
