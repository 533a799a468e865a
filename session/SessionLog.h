#ifndef SESSION_SESSIONLOG_H
#define SESSION_SESSIONLOG_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "comm/GlobalConfig.h"
#include "comm/LogSink.h"

namespace fei4 {

// Receives the lines of one session, its own and those of the libraries
// below it, that the session's verbosity lets through, with their level
// (VerbosityLevel). The session itself never writes to a stream.
using LineSink = std::function<void(int level, const std::string& line)>;

// A session's level when its user names none: errors and warnings.
constexpr int kDefaultSessionVerbosity = VerbosityLevel::kWarnings;

// A verbosity as a user gives it: a level's name (errors, warnings,
// progress, operations, transport, trace) or its number. False when text is
// neither.
bool parseVerbosity(const std::string& text, int& level);
// "errors, warnings, progress, operations, transport, trace" with each
// level's number: for help texts.
std::string verbosityNames();

// The log sink of one session: while one of its calls runs, the libraries'
// lines on that thread come here (see SessionLog::Scope) and, when its
// verbosity lets them through, go on to its LineSink; lines of other
// sessions and threads never do. The lines the libraries print at every
// verbosity (buffer creation, set-up failures the session reports itself)
// count as progress here: an operator asked for errors and warnings does
// not want them.
class SessionLog final : public LogSink {
 public:
  SessionLog(int verbosity, LineSink receiver);

  bool accepts(int level) const override;
  void write(int level, const std::string& line, LogStream stream) override;
  // The session's own lines.
  void say(int level, const std::string& line) const;

  // Makes a log the calling thread's sink for the duration of a call; a
  // null log leaves the thread's sink as it is.
  class Scope {
   public:
    explicit Scope(SessionLog* log) {
      if (log != nullptr) mGuard.emplace(*log);
    }

   private:
    std::optional<ScopedLogSink> mGuard;
  };

 private:
  int mVerbosity;
  LineSink mReceiver;
};

// Collects the lines printed at every verbosity by the calls made while it
// is the thread's sink, and nothing else: a file reader's error lines.
class UnconditionalLines final : public LogSink {
 public:
  bool accepts(int level) const override { return level == VerbosityLevel::kAlways; }
  void write(int level, const std::string& line, LogStream stream) override;

  const std::vector<std::string>& lines() const { return mLines; }

 private:
  std::vector<std::string> mLines;
};

}  // namespace fei4

#endif
