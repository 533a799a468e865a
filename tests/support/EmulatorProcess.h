#ifndef TESTS_SUPPORT_EMULATORPROCESS_H
#define TESTS_SUPPORT_EMULATORPROCESS_H

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "tests/support/Process.h"

namespace testsupport {

// The board-emulator program running beside a test. The constructor starts
// it and waits (bounded) for its "listening:" line, from which it takes the
// ports; pass "--tcp-port", "0", "--udp-port", "0" to let the system pick
// free ones. The destructor kills and reaps it if the test did not stop it.
class EmulatorProcess {
 public:
  EmulatorProcess(const std::string& path, const std::vector<std::string>& args,
                  std::chrono::milliseconds startTimeout = std::chrono::seconds(10));

  // True once the emulator said it listens.
  bool listening() const { return mTcpPort > 0; }
  int tcpPort() const { return mTcpPort; }
  int udpPort() const { return mUdpPort; }
  pid_t pid() const { return mProcess.pid(); }

  // Ends it with SIGTERM (bounded) and returns everything it printed.
  ProcessResult stop(int sig = SIGTERM);
  // What it printed so far (complete only after stop()).
  const std::string& out() const { return mProcess.out(); }
  const std::string& err() const { return mProcess.err(); }

 private:
  BackgroundProcess mProcess;
  int mTcpPort = 0;
  int mUdpPort = 0;
};

// The arguments that make the emulator take free unprivileged ports.
std::vector<std::string> withFreePorts(std::vector<std::string> args = {});

// Register `reg` of the chip block headed "chip <chip> of module <module>"
// in the emulator's final summary; -1 when the summary does not show it.
int registerInSummary(const std::string& summary, int module, int chip, int reg);

}  // namespace testsupport

#endif
