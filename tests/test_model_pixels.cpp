// The detector model's pixel configuration, in both builds of the model:
// defaults, named access by quantity, copies and pixel configuration files.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "daq/FEI4B.h"
#include "standalone/FEI4B.h"
#include "tests/support/TempFolder.h"

namespace {

// Each TYPED_TEST below runs once for every build listed in Builds, with TypeParam standing for
// that build's FEI4B.
template <typename Chip>
class ModelPixels : public testing::Test {};

using Builds = testing::Types<FEI4B, orlith::FEI4B>;
TYPED_TEST_SUITE(ModelPixels, Builds);

TYPED_TEST(ModelPixels, NewChipHasTheCustomaryDefaultsAndNamedAccess) {
  auto chip = std::make_unique<TypeParam>(3, true);
  unsigned value = 99;
  struct Default {
    const char* quantity;
    unsigned value;
  };
  // Read at column 80, row 336, the last pixel of the matrix, so an initialisation that stopped
  // short of the end of mPixelLatches would show here.
  for (const Default& d : {Default{"enable", 1}, {"tdac", 16}, {"fdac", 8}, {"cap_large", 1}, {"cap_small", 1},
                           {"hitbus", 1}}) {
    ASSERT_EQ(chip->getPixel(d.quantity, 80, 336, value), 0) << d.quantity;
    EXPECT_EQ(value, d.value) << d.quantity;
  }
  EXPECT_EQ(chip->setPixel("tdac", 4, 5, 31), 0);
  EXPECT_EQ(chip->setPixel("fdac", 4, 5, 1), 0);
  // TDAC 31 fills latches 1-5, FDAC 1 is latch 9; Enable, the capacitors and HitBus stay.
  EXPECT_EQ(chip->mPixelLatches[3 * 336 + 4], 0x003Fu | 0x01C0u | 0x0200u);

  // A copy taken before the refused writes; the std::equal check below compares against it and
  // proves that no refused write touched any latch.
  const auto before = std::make_unique<TypeParam>(*chip);
  struct Refused {
    const char* quantity;
    int column;
    int row;
    unsigned value;
  };
  // The cases give TDAC one above its largest accepted value 31, Enable above 1, a wrong-case
  // name, an unknown name, and columns 0 and 81 and row 337, which lie just outside 1..80 and
  // 1..336.
  for (const Refused& r : {Refused{"tdac", 1, 1, 32}, {"enable", 1, 1, 2}, {"TDAC", 1, 1, 1}, {"gdac", 1, 1, 1},
                           {"tdac", 0, 1, 1}, {"tdac", 81, 1, 1}, {"tdac", 1, 337, 1}}) {
    EXPECT_EQ(chip->setPixel(r.quantity, r.column, r.row, r.value), -1) << r.quantity << r.column << r.row;
    const bool known = std::string(r.quantity) == "tdac" || std::string(r.quantity) == "enable";
    const bool inMatrix = r.column >= 1 && r.column <= 80 && r.row >= 1 && r.row <= 336;
    // A refused set still leaves reads working: getPixel answers 0 only for a known name inside
    // the matrix, and -1 otherwise.
    EXPECT_EQ(chip->getPixel(r.quantity, r.column, r.row, value), known && inMatrix ? 0 : -1);
  }
  EXPECT_TRUE(std::equal(std::begin(chip->mPixelLatches), std::end(chip->mPixelLatches),
                         std::begin(before->mPixelLatches)));
  chip->resetRegister();
  ASSERT_EQ(chip->getPixel("tdac", 4, 5, value), 0);
  EXPECT_EQ(value, 31u) << "a register reset leaves the pixels";
}

TYPED_TEST(ModelPixels, FilesSaveAndLoadAndABadFileChangesNothing) {
  testsupport::TempFolder folder;
  // The two changes sit at opposite corners of the matrix, so the file round trip covers both ends
  // of the latch array.
  auto chip = std::make_unique<TypeParam>(0, true);
  chip->setPixel("tdac", 80, 336, 3);
  chip->setPixel("hitbus", 1, 1, 0);
  std::string error;
  ASSERT_EQ(chip->savePixelConfig(folder.path() + "/a.pixels", error), 0) << error;

  auto loaded = std::make_unique<TypeParam>(0, true);
  ASSERT_EQ(loaded->loadPixelConfig(folder.path() + "/a.pixels", error), 0) << error;
  EXPECT_TRUE(std::equal(std::begin(chip->mPixelLatches), std::end(chip->mPixelLatches),
                         std::begin(loaded->mPixelLatches)));

  const std::string bad = folder.write("bad.pixels", "enable\n1 1 x\n");
  const auto before = std::make_unique<TypeParam>(*loaded);
  EXPECT_EQ(loaded->loadPixelConfig(bad, error), -1);
  EXPECT_EQ(error.rfind(bad + ":2:5: value \"x\" of enable is not a number 0..1", 0), 0u) << error;
  EXPECT_TRUE(std::equal(std::begin(loaded->mPixelLatches), std::end(loaded->mPixelLatches),
                         std::begin(before->mPixelLatches)));
  // Saving into a folder that does not exist fails, and the error names that folder.
  EXPECT_EQ(loaded->savePixelConfig(folder.path() + "/missing/a.pixels", error), -1);
  EXPECT_NE(error.find("/missing does not exist"), std::string::npos) << error;
}

}  // namespace
