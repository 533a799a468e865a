/*
 * Pauses a thread for short intervals. Up to 50 us it spins on the steady clock; longer pauses use
 * usleep after the thread's timer slack has been lowered.
 */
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

void spinUntil(std::chrono::steady_clock::time_point end) {
  while (std::chrono::steady_clock::now() < end) {
  }
}

}  // namespace

void shortPause(unsigned int microseconds) {
  if (microseconds <= kLongestSpinMicroseconds) {
    spinUntil(std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds));
    return;
  }
  tightenTimerSlackOnce();
  usleep(microseconds);
}

void pauseUntil(std::chrono::steady_clock::time_point end) {
  // ceil rounds up, so 60.2 us left asks for a 61 us sleep. The spin that follows covers whatever
  // the sleep left short of end.
  const auto left = std::chrono::ceil<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
  if (left > std::chrono::microseconds(kLongestSpinMicroseconds)) shortPause(static_cast<unsigned int>(left.count()));
  spinUntil(end);
}
