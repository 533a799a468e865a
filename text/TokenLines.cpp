/*
 * Reads and writes whole text files and splits text into lines of tokens with their columns.
 * splitPlacedTokenLines cuts the text at line ends and passes each line to splitTokens.
 * splitTokenLines then strips the columns through tokenTexts. readLeadingInt wraps strtol with int
 * range checks. writeTextFile calls OutputFile's open, write and commit in that order.
 */
#include "text/TokenLines.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "text/OutputFile.h"

namespace fei4 {

namespace {

// '\r' and '\n' are absent because lines are cut at them before this is called.
bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::vector<PlacedToken> splitTokens(const std::string& line) {
  std::vector<PlacedToken> tokens;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && isSeparator(line[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && !isSeparator(line[pos])) ++pos;
    // The pos > start test drops the empty match after trailing separators. Columns are index plus
    // one: "  ab c" gives ab at 3 and c at 6.
    if (pos > start) tokens.push_back({line.substr(start, pos - start), start + 1});
  }
  return tokens;
}

std::vector<std::string> tokenTexts(std::vector<PlacedToken>&& placed) {
  std::vector<std::string> tokens;
  tokens.reserve(placed.size());
  // Moves the strings out, leaving the texts in placed empty.
  for (PlacedToken& token : placed) tokens.push_back(std::move(token.text));
  return tokens;
}

}  // namespace

bool readTextFile(const std::string& fileName, std::string& text) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return false;
  // istream::read turns a failing read (a folder opens but cannot be read)
  // into badbit instead of letting it escape as an exception.
  std::string content;
  char chunk[4096];
  // A short final chunk makes read fail, but gcount still holds its bytes. The loop ends only when
  // gcount is 0.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
    content.append(chunk, static_cast<std::size_t>(in.gcount()));
  // Hitting end of file sets eofbit and failbit, which is normal here; only badbit means the read
  // failed.
  if (in.bad()) return false;
  text = std::move(content);
  return true;
}

bool writeTextFile(const std::string& fileName, const std::string& text, std::string& error) {
  // A write that fails half-way (a full disk, a size limit) must leave the
  // earlier file whole, so the new one takes the name only when complete.
  OutputFile out(fileName, ExistingFile::kReplace);
  // Short-circuiting means commit runs only after open and the whole write succeed.
  if (!out.open() || !out.write(text) || !out.commit()) {
    error = out.error();
    return false;
  }
  return true;
}

std::vector<std::vector<std::string>> splitTokenLines(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  for (std::vector<PlacedToken>& placed : splitPlacedTokenLines(text))
    lines.push_back(tokenTexts(std::move(placed)));
  return lines;
}

std::vector<std::vector<PlacedToken>> splitPlacedTokenLines(const std::string& text) {
  std::vector<std::vector<PlacedToken>> lines;
  std::size_t start = 0;
  // A text ending in a line end yields no extra empty line: "a\n" gives one line, and "" gives
  // none.
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(splitTokens(text.substr(start)));
      break;
    }
    lines.push_back(splitTokens(text.substr(start, end - start)));
    // A '\r' not directly followed by '\n' ends a line by itself, so "a\n\rb" gives "a", an empty
    // line, and "b".
    const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
    start = end + (crlf ? 2 : 1);
  }
  return lines;
}

LeadingInt readLeadingInt(const std::string& text, int& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // errno is cleared first because strtol sets it only on overflow.
  errno = 0;
  const long number = std::strtol(begin, &end, 10);
  // If end has not moved, strtol found no digits.
  if (end == begin) return LeadingInt::kNoNumber;
  // Where long is wider than int, a number can fit a long but not an int; the explicit bounds
  // catch it.
  if (errno == ERANGE || number < INT_MIN || number > INT_MAX) return LeadingInt::kOutOfRange;
  value = static_cast<int>(number);
  return LeadingInt::kRead;
}

}  // namespace fei4
