/*
 * Runs test programs as child processes with their standard output and error caught in pipes.
 * runProcess feeds optional input, waits under a deadline and returns exit status or signal,
 * time-out, peak memory and both streams, while BackgroundProcess keeps a child running for a test
 * to read from and stop later. Both paths share spawn, which makes the child, drain, which empties
 * the pipes, and finish, which reaps the child. enterPrivateNetworkNamespace moves the process
 * into a network namespace of its own with loopback up, trying a plain unshare before a user
 * namespace.
 */
#include "tests/support/Process.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    // O_CLOEXEC keeps the pipe ends out of exec'd programs except where dup2 copies them onto the
    // standard streams.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Forks and execs path with args; the child's standard streams are the
// given pipe ends. Returns the pid, or -1.
pid_t spawn(const std::string& path, const std::vector<std::string>& args, int in, int out, int err) {
  std::vector<std::string> argvStore;
  argvStore.push_back(path);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argvStore's strings, so argvStore must live until execv; fork gives the child
  // its own copy of both.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  // The parent returns here with the child's pid, or -1 when fork failed.
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on. A test or benchmark
  // that dies without ending its child (killed at a time-out, say) takes
  // the child with it instead of leaving it serving ports.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect no signal will come, so the child leaves at once.
  if (getppid() != parent) _exit(127);
  // With in below 0 the child keeps the parent's standard input; the dup2 copies lose O_CLOEXEC,
  // so they survive execv while the originals close.
  if (in >= 0) dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  execv(path.c_str(), argv.data());
  // Reached only when execv failed; _exit skips the atexit handlers and stdio buffers fork copied
  // from the parent.
  _exit(127);
}

// Reads what is available on the open descriptors into the strings, for at
// most `budget`. Closes (sets to -1) a descriptor at its end of file.
void drain(int& outFd, std::string& out, int& errFd, std::string& err, std::chrono::milliseconds budget) {
  pollfd fds[2];
  int n = 0;
  if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
  if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
  if (n == 0) return;
  // Zero ready means the budget ran out and a negative count means poll failed; either way nothing
  // is read.
  const int ready = poll(fds, static_cast<nfds_t>(n), static_cast<int>(budget.count()));
  if (ready <= 0) return;
  char chunk[4096];
  for (int i = 0; i < n; ++i) {
    // POLLHUP or POLLERR without data still reads, so the read returns 0 or an error and the
    // descriptor gets closed.
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
    const bool isOut = fds[i].fd == outFd;
    if (got > 0) {
      (isOut ? out : err).append(chunk, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      closeFd(isOut ? outFd : errFd);
    }
  }
}

void recordStatus(int status, ProcessResult& result) {
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

// Waits for the child to end within the deadline, reading its output
// meanwhile; kills it when the deadline passes. Always reaps it.
void finish(pid_t pid, int& outFd, int& errFd, ProcessResult& result, Clock::time_point deadline) {
  int status = 0;
  rusage usage{};
  for (;;) {
    // WNOHANG returns 0 while the child runs; drain's 20 ms wait paces the loop and keeps the
    // pipes from filling up and blocking the child.
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (Clock::now() >= deadline) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      // After SIGKILL a blocking wait4 is sure to return, so the child is reaped even on a
      // time-out.
      wait4(pid, &status, 0, &usage);
      break;
    }
    drain(outFd, result.out, errFd, result.err, std::chrono::milliseconds(20));
  }
  recordStatus(status, result);
  // On Linux ru_maxrss is already in kibibytes.
  result.peakRssKiB = usage.ru_maxrss;
  // The child is gone: collect what is still in the pipes.
  while (outFd >= 0 || errFd >= 0) drain(outFd, result.out, errFd, result.err, std::chrono::milliseconds(200));
}

}  // namespace

ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout, const std::string& input) {
  ProcessResult result;
  Pipe in, out, err;
  // Without all three pipes nothing starts and result.started stays false.
  if (!in.open() || !out.open() || !err.open()) return result;
  // A child that exits before taking its input makes write fail with EPIPE instead of killing the
  // test; the setting stays for the whole process.
  signal(SIGPIPE, SIG_IGN);
  const pid_t pid = spawn(path, args, in.read, out.write, err.write);
  // The parent closes the child's ends so that end of file arrives when the child exits.
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);
  if (pid < 0) {
    closeFd(in.write);
    closeFd(out.read);
    closeFd(err.read);
    return result;
  }
  result.started = true;
  if (!input.empty()) {
    // One write whose result is ignored; closing in.write next gives the child end of file on its
    // input.
    [[maybe_unused]] const ssize_t ignored = ::write(in.write, input.data(), input.size());
  }
  closeFd(in.write);
  finish(pid, out.read, err.read, result, Clock::now() + timeout);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::string& path, const std::vector<std::string>& args) {
  Pipe out, err;
  if (!out.open() || !err.open()) return;
  // The child reads from /dev/null instead of the test's input; if the open fails, devNull is -1
  // and spawn leaves standard input inherited.
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  mPid = spawn(path, args, devNull, out.write, err.write);
  closeFd(out.write);
  closeFd(err.write);
  if (devNull >= 0) ::close(devNull);
  mOut = out.read;
  mErr = err.read;
  // started is false when fork failed, and then the pipes are closed at once.
  mResult.started = mPid > 0;
  if (mPid <= 0) closePipes();
}

BackgroundProcess::~BackgroundProcess() {
  // A child still running is killed and reaped, with up to 5 seconds to collect what is left of
  // its output.
  if (mPid > 0) stop(SIGKILL, std::chrono::seconds(5));
  closePipes();
}

void BackgroundProcess::pump(std::chrono::milliseconds budget) {
  drain(mOut, mResult.out, mErr, mResult.err, budget);
}

bool BackgroundProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Only standard output is searched; standard error is collected meanwhile.
  while (mResult.out.find(text) == std::string::npos) {
    // Gives up at the deadline or once both pipes have ended, since no more text can come.
    if (Clock::now() >= deadline || (mOut < 0 && mErr < 0)) return false;
    pump(std::chrono::milliseconds(20));
  }
  return true;
}

ProcessResult BackgroundProcess::stop(int sig, std::chrono::milliseconds timeout) {
  // After a stop mPid is -1, so later calls return the stored result unchanged.
  if (mPid <= 0) return mResult;
  kill(mPid, sig);
  finish(mPid, mOut, mErr, mResult, Clock::now() + timeout);
  mPid = -1;
  closePipes();
  return mResult;
}

void BackgroundProcess::closePipes() {
  closeFd(mOut);
  closeFd(mErr);
}

namespace {

bool bringLoopbackUp(std::string* whyNot) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *whyNot = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq req{};
  // With req zeroed, copying at most IFNAMSIZ - 1 bytes keeps the name terminated.
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    // Reads the flags first so that only up and running are added and the others stay.
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ioctl(s, SIOCSIFFLAGS, &req) == 0;
  }
  if (!ok) *whyNot = std::string("bringing loopback up: ") + std::strerror(errno);
  ::close(s);
  return ok;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f.flush());
}

// Without root, a user namespace gives the rights needed inside a network
// namespace of our own; the current user is mapped to root there.
bool unshareAsUser(std::string* whyNot) {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    *whyNot = std::string("unshare(user+net): ") + std::strerror(errno);
    return false;
  }
  // The kernel allows an unprivileged process to write gid_map only after setgroups is denied;
  // this result is not checked.
  writeFile("/proc/self/setgroups", "deny");
  // Maps id 0 inside to the caller's id, a range of one, e.g. "0 1000 1".
  if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
    *whyNot = "writing the user namespace's id maps failed";
    return false;
  }
  return true;
}

}  // namespace

bool enterPrivateNetworkNamespace(std::string* whyNot) {
  // Cached for the process: after success later calls return true at once, and after a failure
  // they return the same reason without trying again.
  static bool entered = false;
  static std::string failure;
  if (entered) return true;
  if (!failure.empty()) {
    if (whyNot) *whyNot = failure;
    return false;
  }
  std::string reason;
  // A plain unshare needs the right to make namespaces; without it the user-namespace route is
  // tried.
  bool ok = unshare(CLONE_NEWNET) == 0;
  if (!ok) ok = unshareAsUser(&reason);
  // Loopback starts down in a new network namespace, so it must be brought up before tests can
  // bind 127.0.0.1.
  if (ok) ok = bringLoopbackUp(&reason);
  if (!ok) {
    failure = "cannot make a private network namespace: " + reason;
    if (whyNot) *whyNot = failure;
    return false;
  }
  entered = true;
  return true;
}

}  // namespace testsupport
