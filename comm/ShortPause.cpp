#include "comm/ShortPause.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>

namespace {

constexpr unsigned int kLongestSpinMicroseconds = 50;

void tightenTimerSlackOnce() {
  // Timer slack belongs to the thread, so each thread sets its own.
  thread_local const bool tightened = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
  (void)tightened;
}

void spinFor(std::chrono::microseconds pause) {
  const auto end = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < end) {
  }
}

}  // namespace

void shortPause(unsigned int microseconds) {
  if (microseconds <= kLongestSpinMicroseconds) {
    spinFor(std::chrono::microseconds(microseconds));
    return;
  }
  tightenTimerSlackOnce();
  usleep(microseconds);
}
