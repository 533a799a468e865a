// A chip's pixel configuration: the latch layout (strobe numbers, DAC bit
// orders, the shift register's wire order) and the pixel configuration
// files. Expected values come from the chip's documented layout.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "chip/PixelConfig.h"
#include "chip/PixelConfigFile.h"
#include "tests/support/TempFolder.h"

namespace {

using fei4::PixelConfig;
using fei4::PixelQuantity;

// Fills each pixel of the 80-column, 336-row matrix, both counted from 1, with a latch word drawn
// from a Mersenne Twister seeded with seed, so one seed always gives the same configuration and
// two tests can rebuild it independently.
PixelConfig randomConfig(unsigned seed) {
  std::mt19937 rng(seed);
  PixelConfig config;
  for (int column = 1; column <= 80; ++column)
    for (int row = 1; row <= 336; ++row) config.setLatches(column, row, static_cast<fei4::PixelLatches>(rng()));
  return config;
}

// ---- layout ---------------------------------------------------------------

TEST(PixelLayout, QuantitiesSitInTheirStrobeLatches) {
  // One quantity value and the latch word it must produce on a pixel whose latches were all
  // cleared.
  struct Case {
    PixelQuantity quantity;
    unsigned value;
    fei4::PixelLatches latches;  // bit k = strobe k
  };
  // The cases pin the bit orders. TDAC 16 lands in strobe 1 and TDAC 1 in strobe 5, so its most
  // significant bit comes first, and 6 sets strobes 4 and 3. FDAC runs the other way, from 1 in
  // strobe 9 up to 8 in strobe 12, and 6 sets strobes 10 and 11.
  const Case cases[] = {
      {PixelQuantity::kEnable, 1, 1u << 0},     {PixelQuantity::kTdac, 16, 1u << 1},
      {PixelQuantity::kTdac, 1, 1u << 5},       {PixelQuantity::kTdac, 0b00110, (1u << 3) | (1u << 4)},
      {PixelQuantity::kLargeCap, 1, 1u << 6},   {PixelQuantity::kSmallCap, 1, 1u << 7},
      {PixelQuantity::kHitBus, 1, 1u << 8},     {PixelQuantity::kFdac, 1, 1u << 9},
      {PixelQuantity::kFdac, 8, 1u << 12},      {PixelQuantity::kFdac, 0b0110, (1u << 10) | (1u << 11)},
  };
  for (const Case& c : cases) {
    PixelConfig config;
    // Clearing the pixel first leaves only the quantity's own bits in the word; otherwise the
    // defaults of the other quantities would show too.
    config.setLatches(7, 9, 0);
    config.setValue(c.quantity, 7, 9, c.value);
    EXPECT_EQ(config.latches(7, 9), c.latches) << fei4::pixelQuantityName(c.quantity) << " " << c.value;
    // Reading the value back checks the same mapping in the other direction.
    EXPECT_EQ(config.value(c.quantity, 7, 9), c.value);
  }
}

TEST(PixelLayout, DefaultsAndPixelsOutsideTheMatrix) {
  PixelConfig config;
  const unsigned expected[] = {1, 16, 8, 1, 1, 1};  // in kPixelQuantities order
  // Checking the first and the last pixel shows the defaults hold at both corners of the matrix.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(config.value(fei4::kPixelQuantities[i], 1, 1), expected[i]);
    EXPECT_EQ(config.value(fei4::kPixelQuantities[i], 80, 336), expected[i]);
  }
  // The copy lets the test show that every following write is ignored and changes nothing.
  const PixelConfig before = config;
  // Each pair lies one step beyond an edge of the 1-based matrix, or at negative coordinates;
  // writes there are dropped and reads there give 0.
  const std::pair<int, int> outside[] = {{0, 1}, {81, 1}, {1, 0}, {1, 337}, {-1, -1}};
  for (auto [column, row] : outside) {
    config.setValue(PixelQuantity::kTdac, column, row, 3);
    config.setLatch(0, column, row, false);
    EXPECT_EQ(config.latches(column, row), 0u);
  }
  // Latch numbers run 0 to 12, as the loop over latches in the wire-plane test shows, so 13 and -1
  // are ignored.
  config.setLatch(13, 1, 1, true);
  config.setLatch(-1, 1, 1, true);
  // 48 keeps only its low five bits, 16, which must equal the TDAC that pixel 1/1 already held for
  // the comparison to pass.
  config.setValue(PixelQuantity::kTdac, 1, 1, 16 + 32);  // bits above the 5 dropped
  EXPECT_EQ(config, before);
}

TEST(PixelLayout, WirePlaneOrderOfTheShiftRegister) {
  // Byte 0 holds rows 336..329 of the right (even) column, MSB first; the
  // left (odd) column follows from row 1 up, and byte 83 ends with its row 336.
  struct Case {
    int column;
    int row;
    std::size_t byte;
    unsigned mask;
  };
  // For example, column 11 is odd and in double column 5, and its row 2 is the second bit of byte
  // 42, mask 0x40. Column 12 shares that double column, with row 336 in the top bit of byte 0.
  const Case cases[] = {
      {2, 336, 0, 0x80}, {2, 329, 0, 0x01}, {2, 1, 41, 0x01}, {1, 1, 42, 0x80}, {1, 336, 83, 0x01},
      {12, 336, 0, 0x80}, {11, 2, 42, 0x40},
  };
  for (const Case& c : cases) {
    PixelConfig config;
    // Every HitBus latch is cleared first so that the one pixel set below is the only 1 bit in any
    // plane.
    for (int column = 1; column <= 80; ++column)
      for (int row = 1; row <= 336; ++row) config.setLatch(fei4::kHitBusLatch, column, row, false);
    config.setLatch(fei4::kHitBusLatch, c.column, c.row, true);
    // Columns 1 and 2 form double column 0, and columns 79 and 80 form double column 39.
    const int dc = (c.column - 1) / 2;
    // All 40 planes are compared, so the bit must appear in its own double column and in no other;
    // a value-initialized Plane is all zero bytes.
    for (int d = 0; d < 40; ++d) {
      PixelConfig::Plane expected{};
      if (d == dc) expected[c.byte] = static_cast<std::uint8_t>(c.mask);
      EXPECT_EQ(config.wirePlane(fei4::kHitBusLatch, d), expected) << c.column << "/" << c.row << " dc " << d;
    }
  }
}

// Copying each of the 40 planes of all 13 latches into a default config must rebuild the random
// source exactly, so the planes lose no bit and misplace none.
TEST(PixelLayout, WirePlanesCarryEveryLatchBack) {
  const PixelConfig source = randomConfig(1);
  PixelConfig copy;
  for (int latch = 0; latch < 13; ++latch)
    for (int dc = 0; dc < 40; ++dc) copy.setWirePlane(latch, dc, source.wirePlane(latch, dc));
  EXPECT_EQ(copy, source);
}

// ---- files ----------------------------------------------------------------

std::string matrix(const std::string& name, const std::string& value, int rows = 336, int columns = 80) {
  // Builds a quantity block as the parser reads it: the name on its own line, then rows lines of
  // columns values joined by single spaces. The defaults give the full 336 by 80 matrix.
  std::string text = name + "\n";
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) text += (c ? " " : "") + value;
    text += "\n";
  }
  return text;
}

// Formatting, parsing and formatting again must give the same config and the same text, so the
// text holds every latch and the formatting depends only on the config.
TEST(PixelConfigFile, SavedTextReadsBackToTheSameConfigAndBytes) {
  for (unsigned seed : {1u, 2u}) {
    const PixelConfig config = randomConfig(seed);
    const std::string text = fei4::formatPixelConfig(config);
    const fei4::PixelConfigRead read = fei4::parsePixelConfig(text, "saved", PixelConfig());
    // The streamed message is built only when the assertion fails, which is when errors is
    // expected to hold the reason.
    ASSERT_TRUE(read.config.has_value()) << read.errors.front().text();
    EXPECT_EQ(*read.config, config);
    EXPECT_EQ(fei4::formatPixelConfig(*read.config), text);
  }
}

TEST(PixelConfigFile, LayoutOfTheSavedText) {
  PixelConfig config;
  config.setValue(PixelQuantity::kTdac, 1, 1, 5);
  config.setValue(PixelQuantity::kTdac, 80, 2, 31);
  const std::string text = fei4::formatPixelConfig(config);
  // A comment, the name, then the rows: tdac right-aligned to two places.
  const std::size_t tdac = text.find("\ntdac\n");
  ASSERT_NE(tdac, std::string::npos);
  // Skipping the 6 characters of "\ntdac\n" reaches row 1. Pixel 1/1 shows " 5", followed by the
  // default 16 of the next pixels, each value two wide after a space.
  EXPECT_EQ(text.substr(tdac + 6, 8), " 5 16 16");
  const std::size_t row2 = text.find('\n', tdac + 6) + 1;
  // In a row the first value takes 2 characters and each further one takes 3. Column 80's
  // separator therefore sits at 2 + 78 × 3 = 236, that is 79 × 3 − 1, and the four characters
  // there are the space, the "31" of pixel 80/2 and the row's end.
  EXPECT_EQ(text.substr(row2 + 79 * 3 - 1, 4), " 31\n");
  EXPECT_NE(text.find("## hitbus: 0 = the pixel drives the HitOr bus, 1 = it does not\nhitbus\n"), std::string::npos);
  // rfind with start 0 tests that the text begins with the header comment.
  EXPECT_EQ(text.rfind("## FE-I4B pixel configuration", 0), 0u);
}

// The file holds only the tdac and enable blocks, with comment lines and a blank line between
// them. It must change those two quantities on every pixel and keep all other latches of the
// random base; "07" reads as 7.
TEST(PixelConfigFile, AFileSetsOnlyItsQuantitiesOverTheBase) {
  const PixelConfig base = randomConfig(4);
  const std::string good = "## thresholds\n" + matrix("tdac", "07") + "\n" + matrix("enable", "0") + "## end\n";
  const fei4::PixelConfigRead read = fei4::parsePixelConfig(good, "f", base);
  ASSERT_TRUE(read.config.has_value()) << read.errors.front().text();
  PixelConfig expected = base;
  expected.fill(PixelQuantity::kTdac, 7);
  expected.fill(PixelQuantity::kEnable, 0);
  EXPECT_EQ(*read.config, expected);
}

TEST(PixelConfigFile, ErrorsPointAtFileLineAndColumnAndGiveNoConfig) {
  const std::string tdac = matrix("tdac", "16");
  auto withLine = [&](int line, const std::string& content) {
    std::string text = tdac;
    std::size_t begin = 0;
    for (int i = 1; i < line; ++i) begin = text.find('\n', begin) + 1;
    text.replace(begin, text.find('\n', begin) - begin, content);
    return text;
  };
  // row is one valid line of 80 values, 239 characters long.
  std::string row = "16";
  for (int i = 1; i < 80; ++i) row += " 16";
  struct Case {
    const char* what;
    std::string text;
    std::size_t line;
    std::size_t column;
    const char* message;
  };
  const Case cases[] = {
      {"value too large", withLine(3, "16 32" + row.substr(5)), 3, 4, "\"32\" of tdac is not a number 0..31"},
      {"not a number", withLine(2, "0x1" + row.substr(2)), 2, 1, "\"0x1\" of tdac is not a number 0..31"},
      {"negative", withLine(2, row.substr(0, 3) + "-1" + row.substr(5)), 2, 4, "not a number 0..31"},
      {"81 values", withLine(10, row + " 16"), 10, 241, "more than 80 values in row 9"},
      {"79 values", withLine(10, row.substr(3)), 10, 235, "row 9 has 79 values, 80 expected"},
      {"unknown quantity", "thresholds\n" + row + "\n", 1, 1, "unknown quantity \"thresholds\""},
      {"text after the name", "tdac all\n", 1, 6, "\"all\" after the quantity name"},
      {"values before a name", row + "\n", 1, 1, "values before the first quantity name"},
      {"a row short", tdac.substr(0, tdac.size() - row.size() - 1), 336, 1,
       "quantity tdac (line 1) has 335 rows, 336 expected"},
      {"a row too many", tdac + row + "\n", 338, 1, "more than 336 rows of tdac"},
      {"twice", tdac + tdac, 338, 1, "quantity \"tdac\" already given on line 1"},
      {"enable 2", matrix("enable", "2"), 2, 1, "\"2\" of enable is not a number 0..1"},
      {"a comment cuts the row", withLine(2, "16 ## " + row), 2, 1, "row 1 has 1 values, 80 expected"},
  };
  for (const Case& c : cases) {
    const fei4::PixelConfigRead read = fei4::parsePixelConfig(c.text, "pixels.cfg", PixelConfig());
    // Any error means no config at all; only the first error is checked.
    EXPECT_FALSE(read.config.has_value()) << c.what;
    ASSERT_FALSE(read.errors.empty()) << c.what;
    const fei4::ChipConfigError& e = read.errors.front();
    EXPECT_EQ(e.file, "pixels.cfg") << c.what;
    EXPECT_EQ(e.line, c.line) << c.what << ": " << e.text();
    EXPECT_EQ(e.column, c.column) << c.what << ": " << e.text();
    EXPECT_NE(e.text().find(c.message), std::string::npos) << c.what << ": " << e.text();
    // Every message starts with "file:line:".
    EXPECT_EQ(e.text().rfind("pixels.cfg:" + std::to_string(c.line) + ":", 0), 0u) << e.text();
  }
}

TEST(PixelConfigFile, EmptyOrUnreadableFilesAreErrors) {
  // Empty text and text holding only comments and blank lines both give the same error, with no
  // line number.
  for (const std::string text : {"", "## nothing but a comment\n\n"}) {
    const fei4::PixelConfigRead read = fei4::parsePixelConfig(text, "empty.cfg", PixelConfig());
    ASSERT_FALSE(read.config.has_value());
    EXPECT_EQ(read.errors.front().text().rfind("empty.cfg: holds no pixel matrix", 0), 0u);
  }
  // The fresh temporary folder holds no none.cfg, so reading it fails with a message naming the
  // whole path.
  testsupport::TempFolder folder;
  const fei4::PixelConfigRead missing = fei4::readPixelConfig(folder.path() + "/none.cfg", PixelConfig());
  ASSERT_FALSE(missing.config.has_value());
  EXPECT_EQ(missing.errors.front().text(), folder.path() + "/none.cfg: cannot be read");
}

// Saving and then reading through a file gives back the random config. Saving below a missing
// folder fails, and the message names the file's direct parent even though the folders above it
// are missing too.
TEST(PixelConfigFile, SaveWritesWhatLoadReads) {
  testsupport::TempFolder folder;
  const PixelConfig config = randomConfig(9);
  std::string error;
  ASSERT_TRUE(fei4::savePixelConfig(folder.path() + "/chip0.pixels", config, error)) << error;
  const fei4::PixelConfigRead read = fei4::readPixelConfig(folder.path() + "/chip0.pixels", PixelConfig());
  ASSERT_TRUE(read.config.has_value());
  EXPECT_EQ(*read.config, config);
  EXPECT_FALSE(fei4::savePixelConfig(folder.path() + "/no/such/folder/x", config, error));
  EXPECT_EQ(error, folder.path() + "/no/such/folder/x: the folder " + folder.path() + "/no/such/folder does not exist");
}

}  // namespace
