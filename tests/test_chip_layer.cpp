// The chip layer's start-up sequences: each controller's is the one image
// with its differences, and nothing else differs.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <vector>

#include "chip/StartupSequence.h"

namespace {

using fei4::RegisterValue;
using fei4::StartupSequence;

// Collects a sequence's writes through the same count and index accessors that callers use, index
// 0 up to but not including startupWriteCount, so each test compares what the accessors yield
// rather than any table.
std::vector<RegisterValue> startupWrites(StartupSequence sequence) {
  std::vector<RegisterValue> writes;
  for (int i = 0; i < fei4::startupWriteCount(sequence); ++i) writes.push_back(fei4::startupWrite(sequence, i));
  return writes;
}

// Copies kStartupImage into a vector so it can be compared with startupWrites results and edited
// register by register.
std::vector<RegisterValue> image() { return {std::begin(fei4::kStartupImage), std::end(fei4::kStartupImage)}; }

TEST(StartupImage, AscendingWithoutTheRegistersLeftAlone) {
  std::set<int> written;
  // Starting at 0 and requiring each address to exceed the last means addresses strictly ascend,
  // so no register appears twice and address 0 can never be written.
  int previous = 0;
  for (const RegisterValue& reg : fei4::kStartupImage) {
    EXPECT_GT(reg.address, previous) << "register " << reg.address;
    previous = reg.address;
    written.insert(reg.address);
  }
  EXPECT_EQ(written.size(), 31u);
  for (int untouched : {0, 13, 21, 22, 35}) EXPECT_EQ(written.count(untouched), 0u) << untouched;
}

TEST(StartupSequence, EachIsTheImageWithItsNamedDifferences) {
  EXPECT_EQ(startupWrites(StartupSequence::kImage), image());

  // Builds the expected encoding-on sequence: kThresholdFirst first, then the image with register
  // 29's value replaced, giving 1 + 31 = 32 writes.
  std::vector<RegisterValue> expected{fei4::kThresholdFirst};
  for (RegisterValue reg : image()) {
    if (reg.address == 29) reg.value = 0x0007;
    expected.push_back(reg);
  }
  const std::vector<RegisterValue> full = startupWrites(StartupSequence::kThresholdFirstEncodingOn);
  EXPECT_EQ(full, expected);
  ASSERT_EQ(full.size(), 32u);
  EXPECT_EQ(full.front().address, 20);
  EXPECT_EQ(full.front().value, 0x2641);

  // The threshold-only sequence is the first two writes of the full one: the prepended write and
  // the image's first entry.
  const std::vector<RegisterValue> firstTwo(full.begin(), full.begin() + 2);
  EXPECT_EQ(startupWrites(StartupSequence::kThresholdFirstOnly), firstTwo);
}

TEST(StartupSequence, IndexOutsideTheSequenceGivesNoRegister) {
  for (StartupSequence sequence : {StartupSequence::kImage, StartupSequence::kThresholdFirstEncodingOn,
                                   StartupSequence::kThresholdFirstOnly}) {
    // Both -1 and the count lie just outside the valid indices, and each must yield a register
    // whose address is -1.
    EXPECT_EQ(fei4::startupWrite(sequence, -1).address, -1);
    EXPECT_EQ(fei4::startupWrite(sequence, fei4::startupWriteCount(sequence)).address, -1);
  }
}

}  // namespace
