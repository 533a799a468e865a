#ifndef PYTHON_SCAN_H
#define PYTHON_SCAN_H

#include <string>

#include "python/Bindings.h"
#include "scan/ScanResult.h"
#include "scan/ScanTarget.h"

namespace fei4 {
class MonitoredScanTarget;
}

namespace fei4py {

// A finished scan as Python holds it (fei4readout.ScanResult).
struct ScanOutput {
  fei4::ScanResult result;
};

// "'digital', 'analog', ...": the scans' names for docstrings.
std::string scanNamesQuoted();

// run_scan(): settings by their names, progress(fraction, text) or None;
// the Board's scan goes through it as well, `monitored` (a wrapper of
// `target` that publishes to a monitor) when it publishes.
py::object runScan(fei4::ScanTarget& target, const std::string& name, const py::object& progress,
                   const py::dict& settings, fei4::MonitoredScanTarget* monitored = nullptr);

}  // namespace fei4py

#endif
