#ifndef SESSION_PIXELPATTERN_H
#define SESSION_PIXELPATTERN_H

#include <string>
#include <vector>

#include "chip/Result.h"

namespace fei4 {

// Pixel patterns of `pixels mask`: "all", "none", "every:N" (pixel numbers
// (column - 1) * 336 + row - 1 divisible by N), "dc:D" (double column D,
// 0-39), "cols:A-B" and "rows:A-B" (inclusive ranges). Fills enable
// (80 x 336, column-major as FEI4B::mPixelLatches) or says what is wrong.
Result pixelPattern(const std::string& pattern, std::vector<bool>& enable);

}  // namespace fei4

#endif
