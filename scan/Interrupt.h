#ifndef SCAN_INTERRUPT_H
#define SCAN_INTERRUPT_H

#include <signal.h>

#include <atomic>

namespace fei4 {

// While it lives, Ctrl-C (SIGINT), SIGTERM, SIGHUP (a closed terminal or
// dropped ssh session) and SIGPIPE (output into a pipe whose reader left)
// set a flag instead of ending the program, so a scan given the flag as its
// cancel flag stops after the current step, restores the chip and keeps
// what it measured. The previous handlers come back when it goes. One at a
// time per program.
class CancelOnInterrupt {
 public:
  CancelOnInterrupt();
  CancelOnInterrupt(const CancelOnInterrupt&) = delete;
  CancelOnInterrupt& operator=(const CancelOnInterrupt&) = delete;
  ~CancelOnInterrupt();

  const std::atomic<bool>* flag() const;
  bool interrupted() const { return flag()->load(); }
  // The first signal that arrived (0 if none): a program stopped by it
  // exits with 128 + this number, as the shell reports a death by signal.
  int signalNumber() const;

 private:
  struct sigaction mPrevious[4] {};
};

}  // namespace fei4

#endif
