#ifndef FUZZ_FUZZSUPPORT_H
#define FUZZ_FUZZSUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "comm/FileDescriptor.h"

namespace fuzzsupport {

// The receive loop of the communication buffer sleeps 1 us between retries;
// with the default timer slack each such sleep lasts about 50 us, which would
// make every end-of-input read cost tens of milliseconds.
void shortenSleeps();

// Stops the process at once when a property of the code under test does not
// hold; libFuzzer saves the input that got there.
void require(bool condition, const char* what);

// One owned file descriptor, with the socket layer's owner.
using Descriptor = FileDescriptor;

// The fuzz input as a file that the readers can open by name, kept in
// memory only.
class MemoryFile {
 public:
  MemoryFile(const std::uint8_t* data, std::size_t size);
  const std::string& path() const { return mPath; }

 private:
  Descriptor mFd;
  std::string mPath;
};

// A connected pair of stream sockets.
struct StreamPair {
  StreamPair();
  Descriptor reader;
  Descriptor writer;
};

}  // namespace fuzzsupport

#endif
