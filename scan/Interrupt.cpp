/*
 * Installs one handler for four signals that records the first signal's number and raises a flag
 * shared through file-level atomics. The constructor clears both and saves the handlers it
 * replaces; the destructor puts those back. Since the state is file-level, a second live instance
 * would share it.
 */
#include "scan/Interrupt.h"

namespace fei4 {

namespace {

// Set from the signal handler: lock-free atomics are safe there.
std::atomic<bool> gInterrupted{false};
std::atomic<int> gSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free, "the interrupt flag is set from a signal handler");
static_assert(std::atomic<int>::is_always_lock_free, "the signal number is set from a signal handler");

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void onInterrupt(int number) {
  int none = 0;
  // Exchanging only from 0 keeps the first signal; later ones leave the number unchanged.
  gSignal.compare_exchange_strong(none, number);
  gInterrupted.store(true);
}

}  // namespace

CancelOnInterrupt::CancelOnInterrupt() {
  static_assert(sizeof kSignals / sizeof kSignals[0] == sizeof mPrevious / sizeof mPrevious[0],
                "one saved handler per signal");
  // Cleared before installing, so a flag left by an earlier instance does not cancel a new scan at
  // once.
  gInterrupted.store(false);
  gSignal.store(0);
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) sigaction(kSignals[i], &action, &mPrevious[i]);
}

CancelOnInterrupt::~CancelOnInterrupt() {
  for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) sigaction(kSignals[i], &mPrevious[i], nullptr);
}

const std::atomic<bool>* CancelOnInterrupt::flag() const { return &gInterrupted; }

int CancelOnInterrupt::signalNumber() const { return gSignal.load(); }

}  // namespace fei4
