#ifndef APPS_RUNCOMMAND_H
#define APPS_RUNCOMMAND_H

// fei4ctl's run command: a data-taking run (session/DataRun.h), its
// options, the live progress line and the summary.
#include <string>

#include "session/Session.h"

namespace CLI {
class App;
}

namespace fei4ctl {

struct RunOptions {
  std::string chip = "all";
  std::string trigger = "self";
  double rateHz = 0;
  double durationS = 0;
  unsigned long long events = 0;
  unsigned long long triggers = 0;
  std::string output = ".";
  unsigned long long seed = 1;
  bool json = false;  // the global --json
};

CLI::App* addRunCommand(CLI::App& app, RunOptions& options);
int runRunCommand(fei4::Session& session, const RunOptions& options);

}  // namespace fei4ctl

#endif
