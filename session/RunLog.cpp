/*
 * Hands out run numbers from a counter file and appends lines to a log file in one folder. Each
 * operation holds the same lock file and waits at most kLockWaitMs to take it.
 */
#include "session/RunLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "comm/FileDescriptor.h"
#include "session/HolderLock.h"
#include "text/OutputFile.h"
#include "text/TokenLines.h"

namespace fei4 {

namespace {

constexpr int kLockWaitMs = 10000;

}  // namespace

RunLog::RunLog(std::string folder) : mFolder(std::move(folder)) {}

// A missing counter file counts as 0, so the first number is 1; unreadable or negative contents
// end the call without touching the file.
int RunLog::nextRunNumber(std::string& error) {
  HolderLock lock(mFolder + "/.run-number.lock", "the run counter of " + mFolder);
  LockHold hold(lock);
  if (!hold.takeWithin(kLockWaitMs, error)) return -1;
  const std::string counter = mFolder + "/run-number";
  std::string text;
  int last = 0;
  if (readTextFile(counter, text)) {
    const LeadingInt read = readLeadingInt(text, last);
    if (read != LeadingInt::kRead || last < 0) {
      error = counter + " does not hold a run number; it was left as it is";
      return -1;
    }
  }
  const int next = last + 1;
  // Any open, write or commit failure returns -1 with the file's error text.
  OutputFile file(counter, ExistingFile::kReplace);
  if (!file.open() || !file.write(std::to_string(next) + "\n") || !file.commit()) {
    error = file.error();
    return -1;
  }
  return next;
}

bool RunLog::append(const std::string& line, std::string& error) {
  HolderLock lock(mFolder + "/.run-number.lock", "the run log of " + mFolder);
  LockHold hold(lock);
  if (!hold.takeWithin(kLockWaitMs, error)) return false;
  // O_APPEND puts each write at the current end; O_NOFOLLOW refuses a symbolic link as the last
  // part of the path.
  FileDescriptor file(::open(logPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file.valid()) {
    error = "cannot open " + logPath() + ": " + std::strerror(errno);
    return false;
  }
  const std::string whole = line.empty() || line.back() != '\n' ? line + "\n" : line;
  const ssize_t written = ::write(file.get(), whole.data(), whole.size());
  // A short write and a failed fsync both fail, with errno's text.
  if (written != static_cast<ssize_t>(whole.size()) || ::fsync(file.get()) != 0) {
    error = "cannot write " + logPath() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace fei4
