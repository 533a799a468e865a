#ifndef EMULATOR_COMMANDSTREAM_H
#define EMULATOR_COMMANDSTREAM_H

#include <cstddef>
#include <optional>
#include <string>

#include "comm/A6Message.h"

// Cuts the byte stream of one command-link connection into message packets
// by their length byte, whatever pieces the bytes arrive in. The bytes of an
// unfinished message are kept until the rest comes; no more than one
// message's worth is ever held beyond what next() has not taken yet.
class CommandStream {
 public:
  void append(const char* data, std::size_t size) { mBytes.append(data, size); }
  // The next whole message, or none until more bytes arrive.
  std::optional<A6Message> next();
  // Bytes received but not yet part of a whole message.
  std::size_t pending() const { return mBytes.size() - mUsed; }

 private:
  std::string mBytes;
  std::size_t mUsed = 0;
};

#endif
