#ifndef COMM_GLOBALCONFIG_H
#define COMM_GLOBALCONFIG_H

// The verbosity levels on which every message of the communication layer,
// the chip layer, the controllers and the decoder is gated. A message of
// level L prints when GlobalConfig's mVerbosity >= L. Every gate names its
// level here; no other place spells a level as a number.
struct VerbosityLevel {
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

// True when a message of the given level is to be printed.
inline bool verbosityAtLeast(int level) {
  return GlobalConfig::get()->mVerbosity >= level;
}

#endif
