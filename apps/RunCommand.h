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
  fei4::DataRunRequest request;  // the limits, rate, folder and seed as given
  bool json = false;  // the global --json
};

CLI::App* addRunCommand(CLI::App& app, RunOptions& options);
int runRunCommand(fei4::Session& session, const RunOptions& options);

}  // namespace fei4ctl

#endif
