#ifndef APPS_SCANCOMMAND_H
#define APPS_SCANCOMMAND_H

// fei4ctl's scan command: its options, the progress display and the run.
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
  int maskSteps = 0;
  int injections = 0;
  double charge = 0;
  int pulserStart = -1;
  int pulserStop = -1;
  int pulserStep = 0;
  double targetThreshold = 0;
  double targetTot = 0;
  int triggers = 0;
  bool useChipMask = false;
  bool keepChip = false;
  bool noPlot = false;
};

// Exit status of a scan interrupted by Ctrl-C (the shell's 128 + SIGINT).
constexpr int kExitInterrupted = 130;

// Adds the scan command to the program's commands.
CLI::App* addScanCommand(CLI::App& app, ScanOptions& options);
// Runs it: 0 when the scan completed, 1 when the board failed or a tuning
// did not reach its target, 2 for bad usage, 130 when Ctrl-C stopped it
// (the file is written all the same).
int runScanCommand(fei4::Session& session, const ScanOptions& options);

}  // namespace fei4ctl

#endif
