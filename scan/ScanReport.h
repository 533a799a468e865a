#ifndef SCAN_SCANREPORT_H
#define SCAN_SCANREPORT_H

#include <chrono>
#include <ostream>
#include <string>

#include "scan/ResultFile.h"
#include "scan/ScanResult.h"
#include "chip/Result.h"

namespace fei4 {

struct ReportOptions {
  bool plot = true;  // run fei4plot.py; otherwise only say how
  std::chrono::milliseconds plotTimeout = std::chrono::seconds(300);
};

// What an operator's program does after a scan: writes the result file,
// prints the summary and the file's name, then draws the pictures (or, when
// the script cannot run, prints the command that would). Fails only when
// the file could not be written; a plot problem is printed, not returned.
Result writeAndReport(const ScanResult& result, const std::string& path, std::ostream& out,
                      const ReportOptions& options = {});
// The same for a file written while the scan ran: finishes it, then
// reports as above.
Result finishAndReport(const ScanResult& result, ResultFileWriter& file, const std::string& path, std::ostream& out,
                       const ReportOptions& options = {});

}  // namespace fei4

#endif
