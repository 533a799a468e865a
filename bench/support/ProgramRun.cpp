/*
 * Runs a program as a child with its standard streams on /dev/null. The parent polls for the
 * child's end every millisecond up to a deadline and reads peak memory from the rusage that wait4
 * fills.
 */
#include "bench/support/ProgramRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace fei4bench {
namespace {

pid_t spawnQuietly(const std::string& path) {
  const pid_t pid = fork();
  // The parent gets the child's pid, or -1 if fork failed; only the child goes on past this line.
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
  }
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  execv(path.c_str(), argv);
  // Reached only when execv fails; the exit code 127 marks that.
  _exit(127);
}

ProgramRun resultOf(int status, const rusage& usage) {
  ProgramRun run;
  run.exited = WIFEXITED(status);
  // A child ended by a signal has no exit status, so the status is -1.
  run.exitStatus = run.exited ? WEXITSTATUS(status) : -1;
  run.peakRssKiB = usage.ru_maxrss;
  return run;
}

}  // namespace

ProgramRun runMeasured(const std::string& path, std::chrono::milliseconds timeout) {
  const pid_t pid = spawnQuietly(path);
  // When fork fails, the default run is returned: not exited, status -1.
  if (pid < 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  rusage usage{};
  while (std::chrono::steady_clock::now() < deadline) {
    if (wait4(pid, &status, WNOHANG, &usage) == pid) return resultOf(status, usage);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The child is killed and then waited for, so no zombie remains. exited is forced false because
  // the program did not end by itself.
  kill(pid, SIGKILL);
  wait4(pid, &status, 0, &usage);
  ProgramRun run = resultOf(status, usage);
  run.exited = false;
  return run;
}

}  // namespace fei4bench
