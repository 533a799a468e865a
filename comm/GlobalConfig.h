#ifndef COMM_GLOBALCONFIG_H
#define COMM_GLOBALCONFIG_H

#include <climits>

// The verbosity levels on which every message of the communication layer,
// the chip layer, the controllers and the decoder is gated. A message of
// level L prints when GlobalConfig's mVerbosity >= L (or, when the caller
// installed a sink of its own, when that sink accepts L: comm/LogSink.h).
// Every gate names its level here; no other place spells a level as a
// number.
struct VerbosityLevel {
  // The few lines printed whatever the verbosity (buffer creation, socket
  // set-up failures, file errors, range errors of some operations): below
  // every level, so that the rule above prints them at any mVerbosity.
  static constexpr int kAlways = INT_MIN;
  static constexpr int kErrors = 200;
  static constexpr int kWarnings = 300;
  // Operation progress; the level a process starts with.
  static constexpr int kProgress = 400;
  // One line per controller operation.
  static constexpr int kOperations = 520;
  static constexpr int kTransport = 530;
  // Packet dumps and trace.
  static constexpr int kTrace = 600;
};

// Process-wide settings: the verbosity level (see VerbosityLevel).
class GlobalConfig {
 public:
  GlobalConfig();
  ~GlobalConfig();

  // The one instance, created on first use and never destroyed.
  static GlobalConfig* get();

  int mVerbosity;

  static GlobalConfig* sConfig;
};

// True when the process-wide verbosity lets a message of the given level
// through; the gates ask their thread's sink instead (logAccepts).
inline bool verbosityAtLeast(int level) {
  return GlobalConfig::get()->mVerbosity >= level;
}

#endif
