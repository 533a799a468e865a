#include "session/HolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace fei4 {

namespace {

std::mutex gNameMutex;
std::string gProgramName;

std::string programName() {
  std::lock_guard<std::mutex> guard(gNameMutex);
  if (!gProgramName.empty()) return gProgramName;
  return program_invocation_short_name;
}

bool writableFolder(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) && ::access(path, W_OK | X_OK) == 0;
}

// Keeps a file name free of slashes and other surprises whatever the
// address text was.
std::string fileSafe(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == ':';
    out += plain ? c : '_';
  }
  return out;
}

std::string readHolder(int fd) {
  char buffer[256] = {};
  const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (got <= 0) return "";
  std::string text(buffer, static_cast<std::size_t>(got));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

}  // namespace

std::string lockFolder() {
  if (const char* chosen = std::getenv("FEI4_LOCK_DIR"); chosen != nullptr && *chosen != '\0') return chosen;
  for (const char* folder : {"/run/lock", "/var/lock"})
    if (writableFolder(folder)) return folder;
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
}

void HolderLock::setProgramName(const std::string& name) {
  std::lock_guard<std::mutex> guard(gNameMutex);
  gProgramName = name;
}

HolderLock::HolderLock(std::string path, std::string what) : mPath(std::move(path)), mWhat(std::move(what)) {}

BoardLock::BoardLock(const std::string& address, int tcpPort, int udpPort)
    : HolderLock(lockFolder() + "/fei4-board-" + fileSafe(address) + "-" + std::to_string(tcpPort) + "-" +
                     std::to_string(udpPort) + ".lock",
                 "board " + address + " (ports " + std::to_string(tcpPort) + "/" + std::to_string(udpPort) + ")") {}

bool HolderLock::acquireWithin(int waitMs, std::string& message) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (!acquire(message)) {
    if (message.find(" is in use by ") == std::string::npos || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool HolderLock::acquire(std::string& message) {
  if (mDepth > 0) {
    ++mDepth;
    return true;
  }
  // O_NOFOLLOW: a link planted at the lock's name is refused, never
  // followed to some other file. Another user's lock file in a sticky folder
  // can only be opened for reading, which is all flock needs.
  int fd = ::open(mPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  bool writable = true;
  if (fd < 0 && (errno == EACCES || errno == EPERM)) {
    fd = ::open(mPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    writable = false;
  }
  if (fd < 0) {
    message = "cannot open the lock file " + mPath + " of " + mWhat + ": " + std::strerror(errno);
    return false;
  }
  FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    message = "the lock file " + mPath + " of " + mWhat + " is not a regular file";
    return false;
  }
  // A file this process created gets everyone's write permission whatever
  // the umask, so that another user's tool can record itself as holder.
  if (writable && info.st_uid == ::geteuid()) ::fchmod(fd, 0666);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    if (why != EWOULDBLOCK) {
      message = "cannot lock " + mPath + ": " + std::strerror(why);
      return false;
    }
    const std::string holder = readHolder(fd);
    message = mWhat + " is in use by " + (holder.empty() ? std::string("another client") : holder);
    return false;
  }
  if (writable) {
    const std::string holder = programName() + ", process " + std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
      [[maybe_unused]] const ssize_t written = ::pwrite(fd, holder.data(), holder.size(), 0);
    }
  }
  mFile = std::move(file);
  mDepth = 1;
  return true;
}

void HolderLock::release() {
  if (mDepth == 0) return;
  if (--mDepth > 0) return;
  // The holder's line is left in place: the file is not removed (removing
  // a locked file races with a client that opened it a moment before).
  ::flock(mFile.get(), LOCK_UN);
  mFile.reset();
}

}  // namespace fei4
