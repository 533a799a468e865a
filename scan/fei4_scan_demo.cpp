// Runs one scan on the in-memory chip (FakeScanTarget) and writes its result
// file, then prints the summary and draws the plots. For trying the scans
// and their pictures without hardware:
//   fei4_scan_demo <scan>[,<scan>...] <file.h5> [first_column last_column first_row last_row] [--no-plot]
// Several scans run one after the other on the same chip (a threshold scan
// after a tuning sees the tuned chip), each into <stem>_<n>_<scan>.h5.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "scan/FakeScanTarget.h"
#include "scan/Interrupt.h"
#include "scan/ScanReport.h"
#include "scan/Scans.h"

namespace {

int usage() {
  std::cerr
      << "usage: fei4_scan_demo <scan> <file.h5> [first_column last_column first_row last_row] [--no-plot]\n"
         "scans:";
  for (fei4::ScanKind kind : fei4::allScanKinds()) std::cerr << " " << fei4::scanName(kind);
  std::cerr << "\n";
  return 2;
}

bool parseInt(const std::string& text, int& value) {
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || parsed < -100000 || parsed > 100000) return false;
  value = static_cast<int>(parsed);
  return true;
}

// The scans named "threshold,tune-threshold,threshold" in order.
bool parseKinds(const std::string& text, std::vector<fei4::ScanKind>& kinds) {
  std::size_t begin = 0;
  for (;;) {
    const std::size_t comma = text.find(',', begin);
    const auto kind = fei4::scanKindFromName(text.substr(begin, comma - begin));
    if (!kind) return false;
    kinds.push_back(*kind);
    if (comma == std::string::npos) return true;
    begin = comma + 1;
  }
}

// One scan: the file as given; several: <stem>_<n>_<scan>.h5.
std::string fileFor(const std::string& path, std::size_t n, std::size_t of, fei4::ScanKind kind) {
  if (of == 1) return path;
  const auto dot = path.rfind(".h5");
  const std::string stem = dot == std::string::npos ? path : path.substr(0, dot);
  return stem + "_" + std::to_string(n + 1) + "_" + fei4::scanName(kind) + ".h5";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool plot = true;
  if (!args.empty() && args.back() == "--no-plot") {
    plot = false;
    args.pop_back();
  }
  std::vector<fei4::ScanKind> kinds;
  if ((args.size() != 2 && args.size() != 6) || !parseKinds(args[0], kinds)) return usage();
  fei4::ScanSettings settings;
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
  // One chip for every scan, so a scan after a tuning sees the tuned trims.
  fei4::FakeScanTarget chip(model);
  fei4::CancelOnInterrupt interrupt;
  fei4::ScanControl control;
  control.cancel = interrupt.flag();
  fei4::ReportOptions options;
  options.plot = plot;
  for (std::size_t n = 0; n < kinds.size(); ++n) {
    settings.kind = kinds[n];
    const fei4::ScanResult result = fei4::runScan(chip, settings, control);
    const fei4::Result reported =
        fei4::writeAndReport(result, fileFor(args[1], n, kinds.size(), kinds[n]), std::cout, options);
    if (!reported) {
      std::cerr << reported.message << "\n";
      return 1;
    }
    if (result.outcome != fei4::ScanOutcome::Complete) return 1;
  }
  return 0;
}
