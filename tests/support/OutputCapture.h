#ifndef TESTS_SUPPORT_OUTPUTCAPTURE_H
#define TESTS_SUPPORT_OUTPUTCAPTURE_H

#include <iostream>
#include <sstream>
#include <string>

#include "comm/GlobalConfig.h"

namespace testsupport {

// Collects what is written to std::cout while it lives.
class StdoutCapture {
 public:
  StdoutCapture() : mSaved(std::cout.rdbuf(mText.rdbuf())) {}
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  ~StdoutCapture() { std::cout.rdbuf(mSaved); }

  std::string text() const { return mText.str(); }

 private:
  std::ostringstream mText;
  std::streambuf* mSaved;
};

// Sets the process-wide verbosity level and restores the previous one when it
// goes out of scope, so that one test's level never leaks into the next.
class VerbosityScope {
 public:
  explicit VerbosityScope(int level) : mSaved(GlobalConfig::get()->mVerbosity) {
    GlobalConfig::get()->mVerbosity = level;
  }
  VerbosityScope(const VerbosityScope&) = delete;
  VerbosityScope& operator=(const VerbosityScope&) = delete;
  ~VerbosityScope() { GlobalConfig::get()->mVerbosity = mSaved; }

 private:
  int mSaved;
};

}  // namespace testsupport

#endif
