#ifndef SESSION_HOLDERLOCK_H
#define SESSION_HOLDERLOCK_H

#include <string>

#include "comm/FileDescriptor.h"

namespace fei4 {

// An advisory flock(2) on one file that names its holder: the holder writes
// its program name and process id into the file, so that a refused client
// can say who holds it. flock belongs to the open file, so a second lock
// object on the same file, in another process or in this one, is refused
// while the first holds it; the kernel drops it when the holder ends by any
// means.
//
// The lock is re-entrant within its owner: a scan holds it for its whole
// run while each operation inside takes it again.
class HolderLock {
 public:
  // what names the locked thing in messages ("board 127.0.0.1 (ports
  // 24/4660)"); nothing is opened yet.
  HolderLock(std::string path, std::string what);
  HolderLock(const HolderLock&) = delete;
  HolderLock& operator=(const HolderLock&) = delete;
  ~HolderLock() = default;

  // Takes the lock (or one more level of it) without waiting. False with a
  // message naming the holder ("board 127.0.0.1 (ports 24/4660) is in use
  // by fei4ctl, process 1234") or what could not be opened.
  bool acquire(std::string& message);
  // The same, trying again for up to waitMs while another holds it.
  bool acquireWithin(int waitMs, std::string& message);
  // Gives back one level; the last one unlocks the file.
  void release();
  bool held() const { return mDepth > 0; }

  // The lock file's path.
  const std::string& path() const { return mPath; }

  // The name written for this process's holders ("fei4ctl"); by default the
  // program's own short name.
  static void setProgramName(const std::string& name);

 private:
  std::string mPath;
  std::string mWhat;
  FileDescriptor mFile;
  int mDepth = 0;
};

// One operating client per board on a host: the lock file is named after
// the board's address and ports in the system's lock folder, so that a
// second process, or a second session of this process, that drives the
// same board is refused instead of corrupting the first one's requests.
class BoardLock : public HolderLock {
 public:
  BoardLock(const std::string& address, int tcpPort, int udpPort);
};

// Holds one level of a HolderLock for a scope.
class LockHold {
 public:
  explicit LockHold(HolderLock& lock) : mLock(lock) {}
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  ~LockHold() {
    if (mTaken) mLock.release();
  }
  bool take(std::string& message) {
    mTaken = mLock.acquire(message);
    return mTaken;
  }
  bool takeWithin(int waitMs, std::string& message) {
    mTaken = mLock.acquireWithin(waitMs, message);
    return mTaken;
  }

 private:
  HolderLock& mLock;
  bool mTaken = false;
};

// The folder lock files go to: FEI4_LOCK_DIR when set, else /run/lock,
// else /var/lock, else the temporary folder.
std::string lockFolder();

}  // namespace fei4

#endif
