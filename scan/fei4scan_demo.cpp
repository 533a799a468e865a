// Runs one scan on the in-memory chip (FakeScanTarget) and writes its result
// file, then prints the summary and draws the plots. For trying the scans
// and their pictures without hardware:
//   fei4scan_demo <scan> <file.h5> [first_column last_column first_row last_row] [--no-plot]
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "scan/FakeScanTarget.h"
#include "scan/Interrupt.h"
#include "scan/ScanReport.h"
#include "scan/Scans.h"

namespace {

// Prints the accepted command line and the known scan names to standard error; the 2 it returns
// becomes the exit status for a malformed command line.
int usage() {
  std::cerr
      << "usage: fei4scan_demo <scan> <file.h5> [first_column last_column first_row last_row] [--no-plot]\n"
         "scans:";
  for (fei4::ScanKind kind : fei4::allScanKinds()) std::cerr << " " << fei4::scanName(kind);
  std::cerr << "\n";
  return 2;
}

// Accepts only a whole decimal text from -100000 to 100000, and refuses trailing characters such
// as "12x" because end must reach the terminator. The empty test is needed because strtol leaves
// end at the start of an empty text, where *end is already the terminator.
bool parseInt(const std::string& text, int& value) {
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || parsed < -100000 || parsed > 100000) return false;
  value = static_cast<int>(parsed);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool plot = true;
  // --no-plot counts only as the last argument. It is removed before the count check, so the check
  // sees 2 or 6 remaining arguments.
  if (!args.empty() && args.back() == "--no-plot") {
    plot = false;
    args.pop_back();
  }
  if (args.size() != 2 && args.size() != 6) return usage();
  const auto kind = fei4::scanKindFromName(args[0]);
  if (!kind) return usage();
  fei4::ScanSettings settings;
  settings.kind = *kind;
  if (args.size() == 6) {
    fei4::PixelRegion& r = settings.region;
    if (!parseInt(args[2], r.firstColumn) || !parseInt(args[3], r.lastColumn) ||
        !parseInt(args[4], r.firstRow) || !parseInt(args[5], r.lastRow)) {
      return usage();
    }
  }
  settings.triggers = 20000;
  fei4::FakeChipModel model;
  model.noisyPixels = {{3, 7}, {40, 100}, {77, 300}};
  model.quietHitProbability = 1e-6;
  fei4::FakeScanTarget chip(model);
  fei4::CancelOnInterrupt interrupt;
  fei4::ScanControl control;
  control.cancel = interrupt.flag();
  const fei4::ScanResult result = fei4::runScan(chip, settings, control);
  fei4::ReportOptions options;
  options.plot = plot;
  const fei4::Status reported = fei4::writeAndReport(result, args[1], std::cout, options);
  if (!reported) {
    std::cerr << reported.message() << "\n";
    return 1;
  }
  // A cancelled or failed scan still has its file written and reported above, but the program
  // exits with 1.
  return result.outcome == fei4::ScanOutcome::Complete ? 0 : 1;
}
