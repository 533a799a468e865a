#ifndef COMM_LOGSINK_H
#define COMM_LOGSINK_H

#include <atomic>
#include <string>

// Every line the three libraries print passes through here: a message gate
// asks logAccepts(level) before it formats anything and hands each line to
// logLine(level, line, stream). Levels are those of VerbosityLevel
// (comm/GlobalConfig.h); a line printed at every verbosity has the level
// VerbosityLevel::kAlways.
//
// Without a sink of its own a thread uses the process's default, which
// keeps what the libraries have always done: a line is printed when
// GlobalConfig's mVerbosity is at least its level, on standard output or
// standard error as its gate says, followed by a newline and a flush. A
// caller that wants the lines itself (an operator's session, the Python
// module) installs its own sink on its thread for the duration of a call
// with ScopedLogSink, so that two such callers on two threads never see
// each other's lines.

// Where the default sink writes a line.
enum class LogStream { kOutput, kError };

class LogSink {
 public:
  virtual ~LogSink();
  // Whether a line of this level would be kept. Gates ask first, so that a
  // line nobody keeps is never formatted.
  virtual bool accepts(int level) const = 0;
  // One line, without its newline. stream is where the default sink would
  // write it.
  virtual void write(int level, const std::string& line, LogStream stream) = 0;
};

// The sink of the calling thread: the innermost ScopedLogSink alive on it,
// else the default.
LogSink& currentLogSink();
// The default sink: standard output and error, gated by GlobalConfig.
LogSink& defaultLogSink();

bool logAccepts(int level);
void logLine(int level, const std::string& line, LogStream stream = LogStream::kOutput);
// Text made of whole lines (a packet dump, a summary), one line each.
void logText(int level, const std::string& text, LogStream stream = LogStream::kOutput);

// Makes sink the calling thread's sink while it lives; the previous one
// comes back at its end. Nests: an inner guard of the same sink is harmless.
class ScopedLogSink {
 public:
  explicit ScopedLogSink(LogSink& sink);
  ~ScopedLogSink();
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

  // How many guards are alive on all threads. While none is, every thread
  // uses the default sink, which lets the record decoder's hot path read
  // the verbosity directly instead of asking a sink per record.
  static bool anyInstalled() { return sInstalled.load(std::memory_order_relaxed) != 0; }

 private:
  LogSink* mPrevious;
  static std::atomic<int> sInstalled;
};

#endif
