#ifndef SESSION_BOARDLOCK_H
#define SESSION_BOARDLOCK_H

#include <string>

#include "comm/FileDescriptor.h"

namespace fei4 {

// One operating client per board on a host. The lock is an advisory flock(2)
// on a file named after the board's address and ports in the system's lock
// folder (/run/lock, or the folder in FEI4_LOCK_DIR), so that a second
// process, or a second session of this process, that drives the same board
// is refused instead of corrupting the first one's requests. The holder
// writes its program name and process id into the file, so that the refused
// client can say who holds the board.
//
// The lock is re-entrant within its owner: a scan holds it for its whole
// run while each operation inside takes it again.
class BoardLock {
 public:
  // The board's identity; nothing is opened yet.
  BoardLock(const std::string& address, int tcpPort, int udpPort);
  BoardLock(const BoardLock&) = delete;
  BoardLock& operator=(const BoardLock&) = delete;
  ~BoardLock() = default;

  // Takes the lock (or one more level of it). False with a message naming
  // the holder ("board 127.0.0.1 (ports 24/4660) is in use by fei4ctl,
  // process 1234") or what could not be opened.
  bool acquire(std::string& message);
  // Gives back one level; the last one unlocks the file.
  void release();
  bool held() const { return mDepth > 0; }

  // The lock file's path.
  const std::string& path() const { return mPath; }

  // The name written for this process's holders ("fei4ctl"); by default the
  // program's own short name.
  static void setProgramName(const std::string& name);

 private:
  std::string mBoard;
  std::string mPath;
  FileDescriptor mFile;
  int mDepth = 0;
};

// Holds one level of a BoardLock for a scope.
class BoardLockHold {
 public:
  explicit BoardLockHold(BoardLock& lock) : mLock(lock) {}
  BoardLockHold(const BoardLockHold&) = delete;
  BoardLockHold& operator=(const BoardLockHold&) = delete;
  ~BoardLockHold() {
    if (mTaken) mLock.release();
  }
  bool take(std::string& message) {
    mTaken = mLock.acquire(message);
    return mTaken;
  }

 private:
  BoardLock& mLock;
  bool mTaken = false;
};

// The folder lock files go to: FEI4_LOCK_DIR when set, else /run/lock,
// else /var/lock, else the temporary folder.
std::string lockFolder();

}  // namespace fei4

#endif
