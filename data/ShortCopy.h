#ifndef DATA_SHORTCOPY_H
#define DATA_SHORTCOPY_H

// Copies of a few hundred bytes at most (a dense message's payload) in
// 16-byte pieces, the last one ending at the end: a memcpy of such an
// unknown length becomes a string instruction whose start costs more than
// the copy.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fei4::detail {

inline void copyShort(std::uint8_t* to, const std::uint8_t* from, std::size_t size) {
  constexpr std::size_t kPiece = 16;
  if (size < kPiece) {
    for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
    return;
  }
  for (std::size_t i = 0; i + kPiece < size; i += kPiece) std::memcpy(to + i, from + i, kPiece);
  std::memcpy(to + size - kPiece, from + size - kPiece, kPiece);
}

}  // namespace fei4::detail

#endif
