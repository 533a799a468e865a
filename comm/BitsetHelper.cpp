#include "comm/BitsetHelper.h"

// Takes an inclusive bit range from a 32-bit word, with the bounds in either order.
unsigned int subbits(unsigned int value, unsigned int first, unsigned int second) {
  const unsigned int lo = first < second ? first : second;
  const unsigned int hi = first < second ? second : first;
  if (hi > 31) return 0;
  const unsigned int width = hi - lo + 1;
  if (width >= 32) return 0;  // the 32-bit mask is never formed
  // Bits 4 to 7 of 0xABCD: width 4, mask 0xF, giving 0xC.
  return (value >> lo) & ((1u << width) - 1u);
}
