#ifndef TESTS_SUPPORT_OUTPUTCAPTURE_H
#define TESTS_SUPPORT_OUTPUTCAPTURE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <iostream>
#include <sstream>
#include <string>

#include "comm/GlobalConfig.h"

namespace testsupport {

// Collects what is written to one standard stream while it lives; the
// stream gets its own buffer back afterwards.
class StreamCapture {
 public:
  explicit StreamCapture(std::ostream& stream) : mStream(stream), mSaved(stream.rdbuf(mText.rdbuf())) {}
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  ~StreamCapture() { mStream.rdbuf(mSaved); }

  std::string text() const { return mText.str(); }
  void clear() { mText.str(""); }

 private:
  std::ostream& mStream;
  std::ostringstream mText;
  std::streambuf* mSaved;
};

// Collects what is written to std::cout while it lives.
class StdoutCapture : public StreamCapture {
 public:
  StdoutCapture() : StreamCapture(std::cout) {}
};

// Collects both standard output and standard error while it lives.
struct OutputCapture {
  StreamCapture out{std::cout};
  StreamCapture err{std::cerr};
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

// What one call printed on each standard stream, caught at the descriptors
// (also what is written below the C++ streams).
struct Printed {
  std::string out;
  std::string err;
};

template <typename Call>
Printed printedBy(Call call) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  call();
  Printed printed;
  printed.out = ::testing::internal::GetCapturedStdout();
  printed.err = ::testing::internal::GetCapturedStderr();
  return printed;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// How often part occurs in text, overlapping occurrences included.
inline std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Changes the level within a test that holds a VerbosityScope, which puts
// the level of before the test back.
inline void setVerbosity(int level) { GlobalConfig::get()->mVerbosity = level; }

}  // namespace testsupport

#endif
