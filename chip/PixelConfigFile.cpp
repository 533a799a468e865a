/*
 * Reads and writes a chip's pixel matrix as text. A line naming a quantity opens a section,
 * followed by exactly 336 rows of 80 decimal values, row 1 and column 1 first. PixelFileReader
 * takes the token lines of text/TokenLines.h and strips comments. It sends each line to readRow
 * when its first token starts like a number, and to startSection otherwise. The two share the open
 * section and its row count, and endSection closes a section at the next header or at the end of
 * the text. Values land in a copy of the base, so unnamed quantities keep the base's values, but
 * any error drops the whole image.
 */
#include "chip/PixelConfigFile.h"

#include <cctype>
#include <iomanip>
#include <sstream>

#include "text/TokenLines.h"

namespace fei4 {

namespace {

// Any token starting with "##" counts as a comment, even one with no space after the marks, such
// as "##tdac".
bool isComment(const PlacedToken& token) { return token.text.compare(0, 2, "##") == 0; }

// The tokens of a line up to a comment.
std::vector<PlacedToken> withoutComment(const std::vector<PlacedToken>& tokens) {
  std::vector<PlacedToken> kept;
  for (const PlacedToken& token : tokens) {
    if (isComment(token)) break;
    kept.push_back(token);
  }
  return kept;
}

bool startsLikeNumber(const std::string& text) {
  // A sign counts as a number start, so "-1" is taken as a row and refused as a value instead of
  // being reported as an unknown quantity.
  return !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-' || text[0] == '+');
}

// A decimal number of digits only, at most maximum.
bool readValue(const std::string& text, unsigned maximum, unsigned& value) {
  if (text.empty()) return false;
  unsigned long number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned long>(c - '0');
    // Stopping as soon as the number passes maximum keeps a long digit run from overflowing.
    // Leading zeros pass, so "007" reads as 7.
    if (number > maximum) return false;
  }
  value = static_cast<unsigned>(number);
  return true;
}

std::string quantityList() { return "enable, tdac, fdac, cap_large, cap_small or hitbus"; }

class PixelFileReader {
 public:
  // mFileName is a reference, so the reader must not outlive fileName; parsePixelConfig uses it
  // within a single call.
  PixelFileReader(const std::string& fileName, const PixelConfig& base) : mFileName(fileName), mConfig(base) {}

  PixelConfigRead read(const std::string& text) {
    const std::vector<std::vector<PlacedToken>> lines = splitPlacedTokenLines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) readLine(withoutComment(lines[i]), i + 1);
    // Closes the last section at the final line, so a file that stops short of 336 rows in that
    // section is reported.
    endSection(lines.size());
    if (mSectionLines.empty() && mErrors.empty())
      mErrors.push_back({mFileName, 0, 0, "", "holds no pixel matrix (a line " + quantityList() + ")"});
    PixelConfigRead result;
    // The config is handed out only when there are no errors, so a partly read matrix never
    // escapes.
    if (mErrors.empty())
      result.config = mConfig;
    else
      result.errors = std::move(mErrors);
    return result;
  }

 private:
  struct Section {
    PixelQuantity quantity;
    std::size_t line;
  };

  void readLine(const std::vector<PlacedToken>& tokens, std::size_t line) {
    if (tokens.empty()) return;
    if (startsLikeNumber(tokens[0].text))
      readRow(tokens, line);
    else
      startSection(tokens, line);
  }

  void startSection(const std::vector<PlacedToken>& tokens, std::size_t line) {
    // The previous section is checked before the new header is judged, so a short section is
    // reported even when the next header is bad.
    endSection(line);
    // After a refused header mSection stays empty. readRow then skips that header's rows silently,
    // unless no header has been accepted yet.
    mSection.reset();
    const std::optional<PixelQuantity> quantity = findPixelQuantity(tokens[0].text);
    if (!quantity) return report(line, tokens[0], "unknown quantity " + quotedToken(tokens[0].text) + ": " +
                                                      quantityList() + " expected");
    if (tokens.size() > 1)
      return report(line, tokens[1], quotedToken(tokens[1].text) + " after the quantity name: the values "
                                                                     "start on the next line");
    // Only accepted sections are listed, so a repeat is reported against the first accepted line
    // of that quantity.
    for (const Section& earlier : mSectionLines) {
      if (earlier.quantity == *quantity)
        return report(line, tokens[0], "quantity " + quotedToken(tokens[0].text) + " already given on line " +
                                           std::to_string(earlier.line));
    }
    mSection = Section{*quantity, line};
    mSectionLines.push_back(*mSection);
    mRow = 0;
  }

  // A section that ended before its last row is an error at the line that
  // ended it.
  void endSection(std::size_t line) {
    // mRow == kRows marks a section as complete or already reported; setting it below keeps one
    // section from being reported twice.
    if (!mSection || mRow == kRows) return;
    mErrors.push_back({mFileName, line == 0 ? 1 : line, 1, std::string(pixelQuantityName(mSection->quantity)),
                       "quantity " + std::string(pixelQuantityName(mSection->quantity)) + " (line " +
                           std::to_string(mSection->line) + ") has " + std::to_string(mRow) + " rows, " +
                           std::to_string(kRows) + " expected"});
    mRow = kRows;
  }

  void readRow(const std::vector<PlacedToken>& tokens, std::size_t line) {
    if (!mSection) {
      if (mSectionLines.empty())
        return report(line, tokens[0], "values before the first quantity name (" + quantityList() + ")");
      return;  // the rows of a section that was refused
    }
    if (mRow == kRows)
      return report(line, tokens[0], "more than " + std::to_string(kRows) + " rows of " +
                                         std::string(pixelQuantityName(mSection->quantity)));
    const PixelQuantity quantity = mSection->quantity;
    const unsigned maximum = pixelQuantityMaximum(quantity);
    // The row counts as read even if a value in it is refused, so later rows keep their numbers in
    // messages.
    const int row = ++mRow;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      // The 81st token is the error. The first 80 values are already stored, which does not matter
      // because any error discards mConfig.
      if (i == static_cast<std::size_t>(kColumns))
        return report(line, tokens[i], "more than " + std::to_string(kColumns) + " values in row " +
                                           std::to_string(row));
      unsigned value = 0;
      // Only the first bad value of a row is reported; the rest of that row is not read.
      if (!readValue(tokens[i].text, maximum, value))
        return report(line, tokens[i], "value " + quotedToken(tokens[i].text) + " of " +
                                           std::string(pixelQuantityName(quantity)) + " is not a number 0.." +
                                           std::to_string(maximum));
      mConfig.setValue(quantity, static_cast<int>(i) + 1, row, value);
    }
    // Reached only when every token was valid. tokens is never empty here because readLine skips
    // empty lines, so back() is the row's last value.
    if (tokens.size() < static_cast<std::size_t>(kColumns))
      report(line, tokens.back(), "row " + std::to_string(row) + " has " + std::to_string(tokens.size()) +
                                      " values, " + std::to_string(kColumns) + " expected");
  }

  void report(std::size_t line, const PlacedToken& token, std::string message) {
    mErrors.push_back({mFileName, line, token.column, token.text, std::move(message)});
  }

  const std::string& mFileName;
  PixelConfig mConfig;
  std::vector<ChipConfigError> mErrors;
  std::vector<Section> mSectionLines;
  std::optional<Section> mSection;  // the one whose rows are being read
  int mRow = 0;                     // rows read in it
};

const char* meaningOf(PixelQuantity quantity) {
  switch (quantity) {
    case PixelQuantity::kEnable:
      return "1 = the pixel is read out";
    case PixelQuantity::kTdac:
      return "threshold trim 0..31, larger = lower threshold";
    case PixelQuantity::kFdac:
      return "feedback trim 0..15, larger = more feedback current (shorter ToT)";
    case PixelQuantity::kLargeCap:
      return "1 = large injection capacitor connected";
    case PixelQuantity::kSmallCap:
      return "1 = small injection capacitor connected";
    default:
      return "0 = the pixel drives the HitOr bus, 1 = it does not";
  }
}

}  // namespace

PixelConfigRead parsePixelConfig(const std::string& text, const std::string& fileName, const PixelConfig& base) {
  return PixelFileReader(fileName, base).read(text);
}

PixelConfigRead readPixelConfig(const std::string& fileName, const PixelConfig& base) {
  std::string text;
  if (!readTextFile(fileName, text)) {
    PixelConfigRead result;
    result.errors.push_back({fileName, 0, 0, "", "cannot be read"});
    return result;
  }
  return parsePixelConfig(text, fileName, base);
}

std::string formatPixelConfig(const PixelConfig& config) {
  std::ostringstream out;
  out << "## FE-I4B pixel configuration: per quantity " << kRows << " rows (row 1 first) of " << kColumns
      << " values (column 1 first)\n";
  for (PixelQuantity quantity : kPixelQuantities) {
    // A maximum above 9, such as 15, gives width 2, so a single digit like 7 is written as " 7"
    // and the columns line up.
    const int width = pixelQuantityMaximum(quantity) > 9 ? 2 : 1;
    // The "##" line is skipped on reading and the bare name opens the section, so the output has
    // the layout PixelFileReader expects.
    out << "## " << pixelQuantityName(quantity) << ": " << meaningOf(quantity) << '\n'
        << pixelQuantityName(quantity) << '\n';
    for (int row = 1; row <= kRows; ++row) {
      for (int column = 1; column <= kColumns; ++column) {
        if (column > 1) out << ' ';
        out << std::setw(width) << config.value(quantity, column, row);
      }
      out << '\n';
    }
  }
  return out.str();
}

bool savePixelConfig(const std::string& fileName, const PixelConfig& config, std::string& error) {
  return writeTextFile(fileName, formatPixelConfig(config), error);
}

}  // namespace fei4
