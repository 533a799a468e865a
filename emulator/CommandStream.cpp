#include "emulator/CommandStream.h"

#include <cstring>

std::optional<A6Message> CommandStream::next() {
  if (pending() >= static_cast<std::size_t>(A6Message::kHeaderSize)) {
    const std::size_t size = A6Message::kHeaderSize + static_cast<unsigned char>(mBytes[mUsed + 2]);
    if (pending() >= size) {
      A6Message message;
      std::memcpy(&message.mType, mBytes.data() + mUsed, size);
      mUsed += size;
      return message;
    }
  }
  // Drop what has been taken, so that the buffer holds one message at most.
  mBytes.erase(0, mUsed);
  mUsed = 0;
  return std::nullopt;
}
