#ifndef SESSION_STOPWATCH_H
#define SESSION_STOPWATCH_H

#include <chrono>

namespace fei4 {

// Adds the wall-clock time from construction to destruction to a total
// (seconds): the time shares of a scan over a board.
class Stopwatch {
 public:
  explicit Stopwatch(double& total) : mTotal(total), mStart(Clock::now()) {}
  ~Stopwatch() { mTotal += std::chrono::duration<double>(Clock::now() - mStart).count(); }
  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;

 private:
  using Clock = std::chrono::steady_clock;
  double& mTotal;
  Clock::time_point mStart;
};

}  // namespace fei4

#endif
