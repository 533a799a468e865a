/*
 * Turns a text pixel pattern into a column-major enable vector with one flag per pixel, or returns
 * a usage failure that lists the accepted forms. The text before the first ':' chooses the form.
 * The text after it goes to parseRange, which reads one number or an inclusive A-B range within
 * that form's limits.
 */
#include "session/PixelPattern.h"

#include "chip/PixelLayout.h"
#include "session/Fields.h"

namespace fei4 {

namespace {

// Accepts "N" as the range N-N, or "A-B". It fails when parseNumber rejects either part, when A is
// below lowest, when B is above highest, or when A exceeds B; in each failing case from and to are
// left untouched.
bool parseRange(const std::string& text, int lowest, int highest, int& from, int& to) {
  const std::size_t dash = text.find('-');
  unsigned long a = 0;
  unsigned long b = 0;
  if (dash == std::string::npos) {
    if (!parseNumber(text, a)) return false;
    b = a;
  } else if (!parseNumber(text.substr(0, dash), a) || !parseNumber(text.substr(dash + 1), b)) {
    return false;
  }
  if (a < static_cast<unsigned long>(lowest) || b > static_cast<unsigned long>(highest) || a > b) return false;
  from = static_cast<int>(a);
  to = static_cast<int>(b);
  return true;
}

}  // namespace

Result pixelPattern(const std::string& pattern, std::vector<bool>& enable) {
  enable.assign(static_cast<std::size_t>(kColumns * kRows), false);
  const auto set = [&](int column, int row) {
    // Column-major index: column 2, row 1 gives (2 - 1) * kRows + 0, the first pixel of the second
    // column.
    enable[static_cast<std::size_t>((column - 1) * kRows + row - 1)] = true;
  };
  const std::string kind = pattern.substr(0, pattern.find(':'));
  const std::string argument = pattern.find(':') == std::string::npos ? "" : pattern.substr(pattern.find(':') + 1);
  const std::string usage = "pixel pattern '" + pattern +
                            "' is none of all, none, every:N (N 1-26880), dc:D (D 0-39), cols:A-B (1-80), "
                            "rows:A-B (1-336)";
  int from = 0;
  int to = 0;
  if (pattern == "all") {
    enable.assign(enable.size(), true);
  } else if (pattern == "none") {
  } else if (kind == "every" && parseRange(argument, 1, kColumns * kRows, from, to) && from == to) {
    // every:3 sets pixels 0, 3, 6 and so on; the from == to test refuses a range such as
    // every:2-5.
    for (std::size_t pixel = 0; pixel < enable.size(); pixel += static_cast<std::size_t>(from)) enable[pixel] = true;
  } else if (kind == "dc" && parseRange(argument, 0, kDoubleColumns - 1, from, to) && from == to) {
    // Double column D covers columns 2D+1 and 2D+2, so dc:0 enables columns 1 and 2.
    for (int row = 1; row <= kRows; ++row) {
      set(2 * from + 1, row);
      set(2 * from + 2, row);
    }
  } else if (kind == "cols" && parseRange(argument, 1, kColumns, from, to)) {
    for (int column = from; column <= to; ++column)
      for (int row = 1; row <= kRows; ++row) set(column, row);
  } else if (kind == "rows" && parseRange(argument, 1, kRows, from, to)) {
    for (int column = 1; column <= kColumns; ++column)
      for (int row = from; row <= to; ++row) set(column, row);
  } else {
    return Result::usage(usage);
  }
  return Result::success();
}

}  // namespace fei4
