#ifndef COMM_FILEDESCRIPTOR_H
#define COMM_FILEDESCRIPTOR_H

#include <unistd.h>

// Owns one file descriptor and closes it when it goes; move-only, so that a
// descriptor has exactly one owner at any time. -1 stands for "none".
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : mFd(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : mFd(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return mFd; }
  bool valid() const { return mFd >= 0; }
  // Hands the descriptor to a new owner; this one then owns none.
  int release() {
    const int fd = mFd;
    mFd = -1;
    return fd;
  }
  // Closes the descriptor owned so far and takes fd.
  void reset(int fd = -1) {
    if (mFd >= 0) ::close(mFd);
    mFd = fd;
  }

 private:
  int mFd = -1;
};

#endif
