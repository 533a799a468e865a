/*
 * Pads every label to a 14-character column so that all summary lines align, and counts non-zero
 * pixel flags.
 */
#include "scan/SummaryLines.h"

namespace fei4 {

std::string summaryLine(const char* label, const std::string& rest) {
  char text[40];
  std::snprintf(text, sizeof text, "  %-14s", label);
  return text + rest + "\n";
}

std::size_t countSet(const PixelMap<std::uint8_t>& map) {
  std::size_t n = 0;
  for (std::uint8_t v : map.values()) n += v != 0;
  return n;
}

}  // namespace fei4
