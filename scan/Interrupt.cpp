#include "scan/Interrupt.h"

namespace fei4 {

namespace {

// Set from the signal handler: a lock-free atomic is safe there.
std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the interrupt flag is set from a signal handler");

extern "C" void onInterrupt(int) { gInterrupted.store(true); }

}  // namespace

CancelOnInterrupt::CancelOnInterrupt() {
  gInterrupted.store(false);
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &mPreviousInt);
  sigaction(SIGTERM, &action, &mPreviousTerm);
}

CancelOnInterrupt::~CancelOnInterrupt() {
  sigaction(SIGINT, &mPreviousInt, nullptr);
  sigaction(SIGTERM, &mPreviousTerm, nullptr);
}

const std::atomic<bool>* CancelOnInterrupt::flag() const { return &gInterrupted; }

}  // namespace fei4
