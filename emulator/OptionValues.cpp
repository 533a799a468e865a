/*
 * Parses and prints the numeric values of command-line options: parsing must use the whole text
 * and stay within a range, and printing uses the compact %g form.
 */
#include "emulator/OptionValues.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

bool parseRealOption(const std::string& text, double low, double high, double& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // The end check rejects trailing text such as "3x". errno catches results out of range such as
  // 1e999. The isfinite check rejects inf and nan.
  if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

std::string shortNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}
