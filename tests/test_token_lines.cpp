/*
 * Checks the text/TokenLines helpers. splitTokenLines splits text into per-line
 * whitespace-separated tokens, whatever the line-end style. splitPlacedTokenLines adds 1-based
 * byte columns. readLeadingInt returns a result code and changes its output only on success.
 * readTextFile reads a file's bytes unchanged.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "text/TokenLines.h"
#include "tests/support/TempFolder.h"

using fei4::LeadingInt;
using fei4::readLeadingInt;
using fei4::readTextFile;
using fei4::PlacedToken;
using fei4::splitPlacedTokenLines;
using fei4::splitTokenLines;

namespace {

using Lines = std::vector<std::vector<std::string>>;

// CR, LF and CRLF each end a line, while tab, vertical tab and form feed separate tokens like
// spaces. A final line end adds no empty line, so "a b\n\nc\n" gives three lines, and a missing
// final end still yields "c".
TEST(SplitTokenLines, EveryLineEndStyleGivesTheSameLinesAndNumbers) {
  const Lines expected = {{"a", "b"}, {}, {"c"}};
  for (const char* text :
       {"a b\n\nc\n", "a b\r\n\r\nc\r\n", "a b\r\rc\r", "a b\n\r\nc", "\ta\vb \f\n\n c \t"}) {
    EXPECT_EQ(splitTokenLines(text), expected) << "text: " << testing::PrintToString(std::string(text));
  }
  EXPECT_EQ(splitTokenLines(""), Lines{});
  EXPECT_EQ(splitTokenLines("\n"), Lines{{}});
  // A carriage return followed by a newline is one line end, a newline
  // followed by a carriage return two.
  EXPECT_EQ(splitTokenLines("x\n\ry"), (Lines{{"x"}, {}, {"y"}}));
}

// Columns start at 1 and count bytes, so a tab or form feed takes one column. In "\tx\f yz", x is
// at column 2, and y is at 5 after the form feed and a space.
TEST(SplitPlacedTokenLines, ColumnsCountBytesFromTheLineStart) {
  const auto lines = splitPlacedTokenLines("ab  c\r\n\tx\f yz\n\nlast");
  using Placed = std::vector<std::pair<std::string, std::size_t>>;
  std::vector<Placed> placed;
  for (const auto& line : lines) {
    placed.emplace_back();
    for (const PlacedToken& token : line) placed.back().emplace_back(token.text, token.column);
  }
  EXPECT_EQ(placed, (std::vector<Placed>{{{"ab", 1}, {"c", 5}}, {{"x", 2}, {"yz", 5}}, {}, {{"last", 1}}}));
}

// The output keeps its starting value 5 unless kRead is returned. Leading spaces, a '+' sign,
// leading zeros and trailing text are accepted. The range is int: 2147483647 reads, and 2147483648
// is out of range.
TEST(ReadLeadingInt, NumberAtTheStartOfTheText) {
  struct Case {
    const char* text;
    LeadingInt result;
    int value;  // starts at 5
  };
  const Case cases[] = {
      {"3:", LeadingInt::kRead, 3},
      {"3", LeadingInt::kRead, 3},
      {"-12abc", LeadingInt::kRead, -12},
      {" +4", LeadingInt::kRead, 4},
      {"007", LeadingInt::kRead, 7},
      {"2147483647", LeadingInt::kRead, 2147483647},
      {":3", LeadingInt::kNoNumber, 5},
      {"", LeadingInt::kNoNumber, 5},
      {"+", LeadingInt::kNoNumber, 5},
      {"x1", LeadingInt::kNoNumber, 5},
      {"2147483648", LeadingInt::kOutOfRange, 5},
      {"-2147483649", LeadingInt::kOutOfRange, 5},
      {"123456789012345678901234567890", LeadingInt::kOutOfRange, 5},
  };
  for (const Case& c : cases) {
    int value = 5;
    EXPECT_EQ(readLeadingInt(c.text, value), c.result) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(ReadTextFile, ReadsBytesUnchangedAndRefusesWhatCannotBeRead) {
  testsupport::TempFolder folder;
  // The length 6 keeps the embedded NUL, which a plain C string would end at. The content mixes
  // CRLF, NUL and 0xFF to show that nothing is translated.
  const std::string content = std::string("a\r\nb\0c", 6) + "\xff";
  std::string text = "before";
  ASSERT_TRUE(readTextFile(folder.write("f.bin", content), text));
  EXPECT_EQ(text, content);

  text = "kept";
  // A missing file and a folder both fail and leave the output string as it was.
  EXPECT_FALSE(readTextFile(folder.path() + "/missing", text));
  EXPECT_FALSE(readTextFile(folder.path(), text));
  EXPECT_EQ(text, "kept");
}

}  // namespace
