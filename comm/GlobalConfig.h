#ifndef COMM_GLOBALCONFIG_H
#define COMM_GLOBALCONFIG_H

// Process-wide settings: the verbosity level on which every message of the
// communication layer, the controllers and the decoder is gated.
//
// Levels: 200 errors, 300 warnings, 400 operation progress (default),
// 520 one line per controller operation, 530 transport detail,
// 600 packet dumps and trace. A message of level L prints when
// mVerbosity >= L.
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
