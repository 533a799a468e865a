#ifndef SESSION_RUNLOG_H
#define SESSION_RUNLOG_H

#include <string>

namespace fei4 {

// Run numbers and the run log of one folder (a setup folder, or the output
// folder of runs taken without one). The counter file "run-number" holds
// the last number given out; it is read and advanced under a lock, so two
// runs started at once never share a number, and a number once given out
// is never given again, even when its run failed.
class RunLog {
 public:
  explicit RunLog(std::string folder);

  // The next run number (1 for a folder without runs), or -1 with error.
  int nextRunNumber(std::string& error);

  // One line per run, appended whole under the same lock ("runs.log").
  bool append(const std::string& line, std::string& error);

  std::string logPath() const { return mFolder + "/runs.log"; }

 private:
  std::string mFolder;
};

}  // namespace fei4

#endif
