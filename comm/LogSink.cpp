#include "comm/LogSink.h"

#include <iostream>

#include "comm/GlobalConfig.h"

namespace {

// The libraries' own way of printing: each line followed by std::endl, so
// that a line is out before the next one, whichever stream it goes to.
class StandardStreamSink final : public LogSink {
 public:
  bool accepts(int level) const override { return GlobalConfig::get()->mVerbosity >= level; }
  void write(int, const std::string& line, LogStream stream) override {
    (stream == LogStream::kError ? std::cerr : std::cout) << line << std::endl;
  }
};

// Plain pointer, constant-initialised: no guard on each access.
thread_local LogSink* tInstalled = nullptr;

}  // namespace

std::atomic<int> ScopedLogSink::sInstalled{0};

LogSink::~LogSink() = default;

LogSink& defaultLogSink() {
  // Never destroyed: static objects of other libraries may still print
  // while the process ends.
  static StandardStreamSink* const sink = new StandardStreamSink;
  return *sink;
}

LogSink& currentLogSink() { return tInstalled != nullptr ? *tInstalled : defaultLogSink(); }

bool logAccepts(int level) { return currentLogSink().accepts(level); }

void logLine(int level, const std::string& line, LogStream stream) {
  LogSink& sink = currentLogSink();
  if (sink.accepts(level)) sink.write(level, line, stream);
}

void logText(int level, const std::string& text, LogStream stream) {
  LogSink& sink = currentLogSink();
  if (!sink.accepts(level)) return;
  std::string::size_type from = 0;
  while (from < text.size()) {
    const std::string::size_type end = text.find('\n', from);
    if (end == std::string::npos) {
      sink.write(level, text.substr(from), stream);
      return;
    }
    sink.write(level, text.substr(from, end - from), stream);
    from = end + 1;
  }
}

ScopedLogSink::ScopedLogSink(LogSink& sink) : mPrevious(tInstalled) {
  tInstalled = &sink;
  sInstalled.fetch_add(1, std::memory_order_relaxed);
}

ScopedLogSink::~ScopedLogSink() {
  tInstalled = mPrevious;
  sInstalled.fetch_sub(1, std::memory_order_relaxed);
}
