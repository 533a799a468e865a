#ifndef APPS_SCANCOMMAND_H
#define APPS_SCANCOMMAND_H

// fei4ctl's scan command: its options, the progress display and the run.
#include <optional>
#include <string>
#include <vector>

#include "session/Session.h"

namespace CLI {
class App;
}

namespace fei4ctl {

struct ScanOptions {
  std::string name;
  std::string chip;
  std::string output;
  std::vector<std::string> assignments;  // --set name=value
  std::string region;                    // c1:c2,r1:r2
  // Empty when not given: a value given, 0 included, is checked as given.
  std::optional<int> maskSteps;
  std::optional<int> injections;
  std::optional<double> charge;
  std::optional<int> pulserStart;
  std::optional<int> pulserStop;
  std::optional<int> pulserStep;
  std::optional<double> targetThreshold;
  std::optional<double> targetTot;
  std::optional<int> triggers;
  bool useChipMask = false;
  bool keepChip = false;
  bool noPlot = false;
  bool overwrite = false;  // an existing result file may be replaced
  std::string publish;  // monitor endpoint; empty: publish nothing
  std::string setup;    // setup folder (global --setup); empty: none
};

// Exit status of a scan interrupted by Ctrl-C (the shell's 128 + SIGINT);
// other stopping signals give 128 + their number in the same way.
constexpr int kExitInterrupted = 130;

// Adds the scan command to the program's commands.
CLI::App* addScanCommand(CLI::App& app, ScanOptions& options);
// Runs it: 0 when the scan completed, 1 when the board failed, a tuning did
// not reach its target or the file could not be written, 2 for bad usage (a
// result file name that is not a file to write among it), 128 + the signal
// when SIGINT, SIGTERM, SIGHUP or SIGPIPE stopped it (the file is written all
// the same).
int runScanCommand(fei4::Session& session, const ScanOptions& options);

}  // namespace fei4ctl

#endif
