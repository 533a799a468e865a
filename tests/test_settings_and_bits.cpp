/*
 * Checks the named verbosity levels, the single GlobalConfig whose stored level verbosityAtLeast
 * compares against, and the subbits helpers that cut a bit field out of an unsigned int or a
 * std::bitset and move it down to bit 0. Every change of the shared level is made inside a
 * VerbosityScope. The subbits cases trace each edge: positions in either order, single bits, the
 * widest fields that still give a value, and the widths that give zero.
 */
#include <gtest/gtest.h>

#include <bitset>
#include <climits>
#include <string>

#include "comm/BitsetHelper.h"
#include "comm/GlobalConfig.h"
#include "tests/support/OutputCapture.h"

namespace {

using testsupport::VerbosityScope;

TEST(VerbosityLevel, NamesTheDocumentedLevels) {
  static_assert(VerbosityLevel::kErrors == 200 && VerbosityLevel::kWarnings == 300 &&
                VerbosityLevel::kProgress == 400 && VerbosityLevel::kOperations == 520 &&
                VerbosityLevel::kTransport == 530 && VerbosityLevel::kTrace == 600);
  // A newly built GlobalConfig starts at kProgress, which is 400.
  EXPECT_EQ(GlobalConfig().mVerbosity, VerbosityLevel::kProgress);
}

TEST(GlobalConfig, OneInstanceStartingAtTheDefaultLevel) {
  // get() hands out one instance, the one held in the static sConfig.
  GlobalConfig* first = GlobalConfig::get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->mVerbosity, 400);
  EXPECT_EQ(GlobalConfig::get(), first);
  EXPECT_EQ(GlobalConfig::sConfig, first);
}

TEST(GlobalConfig, StoredLevelIsSeenThroughLaterCalls) {
  VerbosityScope scope(400);
  GlobalConfig::get()->mVerbosity = 600;
  EXPECT_EQ(GlobalConfig::get()->mVerbosity, 600);
  EXPECT_TRUE(verbosityAtLeast(600));
}

TEST(GlobalConfig, MessageOfLevelPrintsFromThatLevelOn) {
  struct Case {
    int verbosity;
    int messageLevel;
    bool printed;
  };
  // A message prints when the verbosity is at least its level. A verbosity of 199 misses a
  // level-200 message by one, and the int extremes print nothing and everything.
  const Case cases[] = {
      {200, 200, true},  {199, 200, false}, {600, 600, true},      {599, 600, false},
      {400, 520, false}, {400, 300, true},  {INT_MIN, 200, false}, {INT_MAX, 600, true},
  };
  for (const Case& c : cases) {
    VerbosityScope scope(c.verbosity);
    EXPECT_EQ(verbosityAtLeast(c.messageLevel), c.printed)
        << "verbosity " << c.verbosity << ", message level " << c.messageLevel;
  }
}

TEST(SubbitsOfInteger, FieldsInEitherPositionOrder) {
  struct Case {
    unsigned int value, first, second, expected;
  };
  // Bits between the two positions, both included, are moved down to bit 0. Bits 4 to 7 of 0xABCD
  // are 0xC = 12, bit 0 is 1, and 31 bits of all ones give 0x7FFFFFFF.
  const Case cases[] = {
      {0xABCDu, 4, 7, 12},
      {0xABCDu, 7, 4, 12},
      {0xABCDu, 8, 15, 0xABu},
      {0xABCDu, 15, 8, 0xABu},
      {0xABCDu, 0, 0, 1},
      {0xABCDu, 1, 1, 0},
      {0x80000000u, 31, 31, 1},
      {0x7FFFFFFFu, 31, 31, 0},
      {0xFFFFFFFFu, 0, 30, 0x7FFFFFFFu},
      {0xFFFFFFFFu, 1, 31, 0x7FFFFFFFu},
      {0x12345678u, 16, 31, 0x1234u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(subbits(c.value, c.first, c.second), c.expected)
        << std::hex << "value 0x" << c.value << std::dec << ", positions " << c.first << " and " << c.second;
  }
}

// A field of all 32 bits, or any position past 31, gives 0 for every value tried.
TEST(SubbitsOfInteger, FullWidthAndPositionsAbove31GiveZero) {
  for (unsigned int value : {0u, 1u, 0xABCDu, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(subbits(value, 0, 31), 0u) << value;
    EXPECT_EQ(subbits(value, 31, 0), 0u) << value;
    EXPECT_EQ(subbits(value, 32, 0), 0u) << value;
    EXPECT_EQ(subbits(value, 40, 35), 0u) << value;
    EXPECT_EQ(subbits(value, 0, UINT_MAX), 0u) << value;
  }
}

TEST(SubbitsOfBitset, NineBitFields) {
  const std::bitset<9> bits(std::string("101101011"));
  struct Case {
    unsigned int hi, lo;
    const char* expected;
  };
  // Bits count from the right of "101101011". Bits 8 to 1 are "10110101", moved down to
  // "010110101"; bit 4 is 0, and bits 3 and 8 are 1.
  const Case cases[] = {
      // At most N - 1 bits, moved down; all nine bits are more than that.
      {8, 1, "010110101"},
      {8, 0, "000000000"},
      {7, 0, "001101011"},
      {4, 4, "000000000"},
      {3, 3, "000000001"},
      {8, 8, "000000001"},
      // hi below lo, hi outside the set.
      {0, 1, "000000000"},
      {9, 2, "000000000"},
      {20, 15, "000000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(subbits(bits, c.hi, c.lo), std::bitset<9>(std::string(c.expected)))
        << "hi " << c.hi << ", lo " << c.lo;
  }
}

TEST(SubbitsOfBitset, TwentyFourBitFieldsAgreeWithTheIntegerForm) {
  const unsigned long word = 0xF14FA5ul;
  const std::bitset<24> bits(word);
  EXPECT_EQ(subbits(bits, 23, 0), std::bitset<24>());
  EXPECT_EQ(subbits(bits, 22, 0).to_ulong(), word & 0x7FFFFFul);
  EXPECT_EQ(subbits(bits, 23, 1).to_ulong(), word >> 1);
  EXPECT_EQ(subbits(bits, 24, 1), std::bitset<24>());
  for (unsigned int lo = 0; lo < 24; ++lo) {
    // Every field of at most 23 bits must equal the integer form's result on the same word.
    for (unsigned int hi = lo; hi < 24 && hi - lo < 23; ++hi) {
      EXPECT_EQ(subbits(bits, hi, lo).to_ulong(), subbits(static_cast<unsigned int>(word), hi, lo))
          << "hi " << hi << ", lo " << lo;
    }
  }
}

}  // namespace
