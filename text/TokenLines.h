#ifndef TEXT_TOKENLINES_H
#define TEXT_TOKENLINES_H

#include <cstddef>
#include <string>
#include <vector>

namespace fei4 {

// Reading helpers for the plain-text set-up files of the host and of the
// board emulator (internal library fei4_text): lines of white-space
// separated tokens, and decimal integers read from the start of a token.

// The whole content of a file; false when it cannot be opened or read (a
// folder, for example), and text is then left as it was.
bool readTextFile(const std::string& fileName, std::string& text);
// Replaces the file with one holding text, in one step (text/OutputFile.h):
// false, with "<file>: <why>" in error and any earlier file untouched, when
// the name is not a regular file or the text cannot be written whole.
bool writeTextFile(const std::string& fileName, const std::string& text, std::string& error);

// Every line of the text split into tokens; element i holds line i + 1, so
// empty lines are kept as empty lists and line numbers stay right for
// messages. A line ends at "\n", "\r\n" or a lone "\r" (files written on
// any platform read alike), and the last line needs no end. Tokens are
// separated by blanks, tabs, vertical tabs and form feeds.
std::vector<std::vector<std::string>> splitTokenLines(const std::string& text);

// A token and where its line holds it, for messages that point at it.
struct PlacedToken {
  std::string text;
  std::size_t column;  // 1-based byte position of the token's first character
};

// splitTokenLines with each token's column.
std::vector<std::vector<PlacedToken>> splitPlacedTokenLines(const std::string& text);

enum class LeadingInt { kRead, kNoNumber, kOutOfRange };

// Reads a decimal integer from the start of text: optional leading white
// space, optional sign, digits; whatever follows the digits is ignored.
// value is written only when the result is kRead; a number that does not fit
// an int is kOutOfRange rather than a wrapped value.
LeadingInt readLeadingInt(const std::string& text, int& value);

}  // namespace fei4

#endif
