#ifndef TESTS_SUPPORT_PROCESS_H
#define TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  bool started = false;   // fork/exec succeeded
  bool exited = false;    // ended by exit(); exitStatus holds the status
  int exitStatus = -1;
  int signal = 0;         // the signal that ended it, when not exited
  bool timedOut = false;  // killed by us after the time-out
  long peakRssKiB = 0;    // the kernel's peak resident size of the program
  std::string out;
  std::string err;
};

// Runs a program to its end, feeding `input` on standard input and
// collecting both output streams. A program still running after `timeout`
// is killed (SIGKILL) and reaped; the result says so.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(20),
                         const std::string& input = "");

// A program running beside the test. Its output is collected while the
// test waits for it; the destructor kills and reaps it if it still runs.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& path, const std::vector<std::string>& args);
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess();

  bool running() const { return mPid > 0; }
  pid_t pid() const { return mPid; }

  // Reads output until standard output holds `text` or the time-out passes.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Sends `sig` and waits up to `timeout` for the end; then SIGKILL.
  ProcessResult stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  const std::string& out() const { return mResult.out; }
  const std::string& err() const { return mResult.err; }

 private:
  void pump(std::chrono::milliseconds budget);
  void closePipes();

  pid_t mPid = -1;
  int mOut = -1;
  int mErr = -1;
  ProcessResult mResult;
};

// Moves this test process (and every process it starts from now on) into a
// network namespace of its own, with only the loopback interface, brought
// up. There, ports below 1024 (24, 4660) can be bound and nothing on the
// machine's real network is reached. Call it while the process has a single
// thread (before a test starts its own threads). Returns false and the
// reason when the system does not allow it; calling it again is harmless.
bool enterPrivateNetworkNamespace(std::string* whyNot);

}  // namespace testsupport

#endif
