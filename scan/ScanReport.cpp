/*
 * Turns a finished scan into its file and a printed report. writeAndReport opens a writer that
 * deletes a file it cannot finish, starts it, and hands it to finishAndReport. A scan that wrote
 * its file while running calls finishAndReport directly.
 */
#include "scan/ScanReport.h"

#include "scan/Plotter.h"
#include "scan/Summary.h"

namespace fei4 {

Result writeAndReport(const ScanResult& result, const std::string& path, std::ostream& out,
                      const ReportOptions& options) {
  ResultFileWriter file(path, ExistingFile::kKeep, ResultFileWriter::PartialFile::kRemove);
  // A failed start still prints the summary, so the operator sees the measurements even though no
  // file exists.
  if (Result started = file.start(result); !started) {
    out << summaryText(result);
    return started;
  }
  return finishAndReport(result, file, path, out, options);
}

Result finishAndReport(const ScanResult& result, ResultFileWriter& file, const std::string& path, std::ostream& out,
                       const ReportOptions& options) {
  out << summaryText(result);
  const Result written = file.finish(result);
  if (!written) return written;
  out << "result file: " << path << std::endl;
  if (!options.plot) {
    out << "plots: " << plotCommand(path) << "\n";
    return Result::success();
  }
  const Result plotted = plotResultFile(path, options.plotTimeout);
  if (!plotted) out << "plots: " << plotted.message << "\n";
  return Result::success();
}

}  // namespace fei4
