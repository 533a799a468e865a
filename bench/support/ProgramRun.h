#ifndef BENCH_SUPPORT_PROGRAMRUN_H
#define BENCH_SUPPORT_PROGRAMRUN_H

#include <chrono>
#include <string>

namespace fei4bench {

struct ProgramRun {
  bool exited = false;  // ended by itself, within the time allowed
  int exitStatus = -1;
  long peakRssKiB = 0;  // the kernel's ru_maxrss of the program
};

// Runs a program without arguments to its end, its output discarded, and
// takes its peak resident size from wait4(). A program still running after
// `timeout` is killed and reaped.
ProgramRun runMeasured(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace fei4bench

#endif
