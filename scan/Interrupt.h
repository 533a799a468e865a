#ifndef SCAN_INTERRUPT_H
#define SCAN_INTERRUPT_H

#include <signal.h>

#include <atomic>

namespace fei4 {

// While it lives, Ctrl-C (SIGINT) and SIGTERM set a flag instead of ending
// the program, so a scan given the flag as its cancel flag stops after the
// current step, restores the chip and keeps what it measured. The previous
// handlers come back when it goes. One at a time per program.
class CancelOnInterrupt {
 public:
  CancelOnInterrupt();
  CancelOnInterrupt(const CancelOnInterrupt&) = delete;
  CancelOnInterrupt& operator=(const CancelOnInterrupt&) = delete;
  ~CancelOnInterrupt();

  const std::atomic<bool>* flag() const;
  bool interrupted() const { return flag()->load(); }

 private:
  struct sigaction mPreviousInt {};
  struct sigaction mPreviousTerm {};
};

}  // namespace fei4

#endif
