#ifndef COMM_BITSETHELPER_H
#define COMM_BITSETHELPER_H

#include <bitset>
#include <cstddef>

// Inclusive bit field [lo, hi] of a 32-bit value, moved down to bit 0. The two
// positions may come in either order. A field of the full 32 bits, or a
// position above 31, gives 0.
unsigned int subbits(unsigned int value, unsigned int first, unsigned int second);

// Inclusive bit field [lo, hi] of an N-bit set, moved down to bit 0. At most
// N - 1 adjacent bits can be taken in one call; a wider field, hi < lo or
// hi >= N gives the empty set.
template <std::size_t N>
std::bitset<N> subbits(const std::bitset<N>& bits, unsigned int hi, unsigned int lo) {
  if (hi - lo > N - 2 || hi > N - 1) return std::bitset<N>();
  std::bitset<N> mask;
  for (unsigned int i = lo; i <= hi; ++i) mask.set(i);
  return (bits & mask) >> lo;
}

#endif
