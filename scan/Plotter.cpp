/*
 * Finds the fei4plot.py script and runs it with the built-in Python interpreter over a result file
 * in a child process, or builds a shell command the operator can run instead. findPlotScript tries
 * fixed places beside the executable and, when the build defines it, in the source folder.
 * plotResultFile forks, runs the interpreter with exec, and polls the child until it exits or the
 * timeout passes, killing it in the second case.
 */
#include "scan/Plotter.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef FEI4_PYTHON
#define FEI4_PYTHON "/usr/bin/python3"
#endif

namespace fei4 {

namespace {

constexpr const char* kScriptName = "fei4plot.py";

bool readable(const std::string& path) { return !path.empty() && access(path.c_str(), R_OK) == 0; }

std::string programFolder() {
  std::vector<char> buffer(4096);
  // readlink does not end the text with a null character; n gives its length, and the size is one
  // less than the buffer.
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return "";
  const std::string path(buffer.data(), static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  // Cuts off the program name: /a/b/prog gives /a/b.
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  // Quotes text for a POSIX shell; an inner quote becomes '\'' (close, escaped quote, reopen), so
  // it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string findPlotScript() {
  std::vector<std::string> candidates;
  const std::string folder = programFolder();
  if (!folder.empty()) {
    candidates.push_back(folder + "/" + kScriptName);
    candidates.push_back(folder + "/../share/fei4readout/" + kScriptName);
  }
#ifdef FEI4_SCAN_SOURCE_DIR
  candidates.push_back(std::string(FEI4_SCAN_SOURCE_DIR) + "/" + kScriptName);
#endif
  for (const std::string& candidate : candidates) {
    if (readable(candidate)) return candidate;
  }
  return "";
}

std::string plotCommand(const std::string& resultFile) {
  std::string script = findPlotScript();
  // Falls back to a path relative to the working folder, so a command can still be printed when no
  // script was found.
  if (script.empty()) script = std::string("scan/") + kScriptName;
  return std::string(FEI4_PYTHON) + " " + quoted(script) + " " + quoted(resultFile);
}

Result plotResultFile(const std::string& resultFile, std::chrono::milliseconds timeout) {
  const std::string script = findPlotScript();
  const std::string python = FEI4_PYTHON;
  if (script.empty() || access(python.c_str(), X_OK) != 0) {
    return Result::failed(std::string("plot script or ") + python +
                           " not found; to draw the plots run: " + plotCommand(resultFile));
  }
  const pid_t pid = fork();
  if (pid < 0) return Result::failed(std::string("cannot start the plot script: ") + std::strerror(errno));
  if (pid == 0) {
    execl(python.c_str(), python.c_str(), script.c_str(), resultFile.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl failed; _exit leaves at once without running the exit handlers the
    // child inherited, and 127 is the status the parent then reports.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // An interrupted waitpid is simply polled again.
    if (done < 0 && errno != EINTR) return Result::failed("lost the plot script's process");
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Waits for the killed child so it does not stay a zombie.
      waitpid(pid, &status, 0);
      return Result::failed("plot script did not finish in time; run it by hand: " +
                             plotCommand(resultFile));
    }
    // Polls every 20 ms instead of blocking, so the deadline can be checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Result::success();
  return Result::failed("plot script failed (" +
                         (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + std::to_string(WTERMSIG(status))) +
                         "): " + plotCommand(resultFile));
}

}  // namespace fei4
