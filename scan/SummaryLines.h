#ifndef SCAN_SUMMARYLINES_H
#define SCAN_SUMMARYLINES_H

// Internal to the library: the pieces every scan's summary lines are built
// from, so that all summaries line up the same way.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "scan/PixelMap.h"

namespace fei4 {

// Mean and spread (sample standard deviation) of the finite values of the
// measured pixels.
struct Spread {
  std::size_t n = 0;
  double mean = std::nan("");
  double sigma = std::nan("");
};

template <typename T>
Spread spreadOf(const PixelMap<T>& map, const PixelMap<std::uint8_t>& measured) {
  Spread s;
  if (map.empty()) return s;
  double sum = 0, sumSq = 0;
  for (std::size_t p = 0; p < map.values().size(); ++p) {
    const double v = static_cast<double>(map.values()[p]);
    if (!measured.values()[p] || !std::isfinite(v)) continue;
    ++s.n;
    sum += v;
    sumSq += v * v;
  }
  if (s.n == 0) return s;
  s.mean = sum / s.n;
  s.sigma = s.n > 1 ? std::sqrt(std::max(0.0, (sumSq - s.n * s.mean * s.mean) / (s.n - 1))) : 0.0;
  return s;
}

template <typename... Numbers>
std::string format(const char* pattern, Numbers... numbers) {
  char text[160];
  std::snprintf(text, sizeof text, pattern, numbers...);
  return text;
}

// "  label          rest\n"
std::string summaryLine(const char* label, const std::string& rest);
// Pixels with a non-zero value.
std::size_t countSet(const PixelMap<std::uint8_t>& map);

}  // namespace fei4

#endif
