/*
 * Supports the fuzz targets: require aborts so that libFuzzer keeps the input, MemoryFile copies
 * the input into an anonymous memory file, and StreamPair opens a connected Unix socket pair; each
 * failed setup step ends the process through require.
 */
#include "fuzz/FuzzSupport.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fuzzsupport {

void shortenSleeps() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

MemoryFile::MemoryFile(const std::uint8_t* data, std::size_t size) : mFd(memfd_create("fuzz-input", 0)) {
  require(mFd.get() >= 0, "memfd_create");
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(mFd.get(), data + written, size - written);
    require(n > 0, "write to the memory file");
    written += static_cast<std::size_t>(n);
  }
  // /proc/self/fd/N reopens the file behind descriptor N, so the path stays valid only while mFd
  // is open.
  mPath = "/proc/self/fd/" + std::to_string(mFd.get());
}

StreamPair::StreamPair() {
  int fds[2];
  require(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair");
  reader.reset(fds[0]);
  writer.reset(fds[1]);
}

}  // namespace fuzzsupport
