// Both builds of the detector model meet in this one file: libVantor's in the
// global namespace and libOrlith's in namespace orlith. Every behaviour test
// runs against both.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "daq/System.h"
#include "standalone/System.h"
#include "tests/support/OutputCapture.h"

namespace {

// Compilation stops if both headers name the same types, so the typed tests really cover two
// distinct classes.
static_assert(!std::is_same_v<::System, orlith::System>, "the two builds must be distinct classes");
static_assert(!std::is_same_v<::Module, orlith::Module>, "the two builds must be distinct classes");
static_assert(!std::is_same_v<::FEI4B, orlith::FEI4B>, "the two builds must be distinct classes");

// Traits mapping each build's three types, used as the type parameter of the typed suite.
struct VantorModel {
  using System = ::System;
  using Module = ::Module;
  using FEI4B = ::FEI4B;
};
struct OrlithModel {
  using System = orlith::System;
  using Module = orlith::Module;
  using FEI4B = orlith::FEI4B;
};

// The fixture takes its types from Model, so every test body writes TestFixture::System and so on,
// and runs once per build.
template <typename Model>
class DetectorModel : public ::testing::Test {
 protected:
  using System = typename Model::System;
  using Module = typename Model::Module;
  using FEI4B = typename Model::FEI4B;

  // Keys come out in the map's iteration order, which the tests expect to be ascending, such as
  // {1, 3} from the ids {3, 1, 3}.
  static std::vector<int> moduleKeys(const System& s) {
    std::vector<int> keys;
    for (const auto& entry : s.mModules) keys.push_back(entry.first);
    return keys;
  }
};

// googletest calls GetName with each type, so test names end in Vantor or Orlith instead of an
// index.
struct BuildName {
  template <typename Model>
  static std::string GetName(int) {
    return std::is_same_v<Model, VantorModel> ? "Vantor" : "Orlith";
  }
};

using Builds = ::testing::Types<VantorModel, OrlithModel>;
TYPED_TEST_SUITE(DetectorModel, Builds, BuildName);

// Runs call, which must throw std::out_of_range with the standard map's text.
template <typename Call>
void expectMapAtFailure(Call call, const char* what) {
  // Only std::out_of_range carrying exactly the text "map::at" passes.
  try {
    call();
    ADD_FAILURE() << what << ": no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at") << what;
  } catch (...) {
    // Any other exception type is a failure, labelled with what.
    ADD_FAILURE() << what << ": another exception";
  }
}

TYPED_TEST(DetectorModel, ChipRegistersCoverZeroTo35AndIgnoreOtherNumbers) {
  typename TestFixture::FEI4B chip(7, true);
  EXPECT_EQ(chip.mChipID, 7);
  EXPECT_TRUE(chip.mEnabled);
  // A new chip holds 36 registers, numbered 0 to 35, all zero.
  for (int reg = 0; reg < 36; ++reg) EXPECT_EQ(chip.getRegister(reg), 0u) << reg;

  chip.setRegister(0, 0xFFFFFFFFu);
  chip.setRegister(35, 0x12345u);  // above 0xFFFF, stored unmasked
  chip.setRegister(17, 1u);
  EXPECT_EQ(chip.getRegister(0), 0xFFFFFFFFu);
  EXPECT_EQ(chip.getRegister(35), 0x12345u);
  EXPECT_EQ(chip.getRegister(17), 1u);

  unsigned int before[36];
  // A snapshot of all 36 registers shows that the refused writes below touch none of them.
  std::copy(std::begin(chip.mRegisters), std::end(chip.mRegisters), std::begin(before));
  // Numbers past both ends, including INT_MAX and INT_MIN, are ignored on write and read back as
  // 0.
  for (int reg : {36, 37, 1000, INT_MAX, -1, -36, INT_MIN}) {
    chip.setRegister(reg, 0xDEADu);
    EXPECT_EQ(chip.getRegister(reg), 0u) << reg;
  }
  EXPECT_TRUE(std::equal(std::begin(before), std::end(before), std::begin(chip.mRegisters)));

  // resetRegister zeroes all 36 registers, including 0, 17 and 35 set above.
  chip.resetRegister();
  for (int reg = 0; reg < 36; ++reg) EXPECT_EQ(chip.getRegister(reg), 0u) << reg;

  // A default-constructed chip has id 0, is disabled, and all its registers are zero.
  const typename TestFixture::FEI4B plain;
  EXPECT_EQ(plain.mChipID, 0);
  EXPECT_FALSE(plain.mEnabled);
  for (unsigned int value : plain.mRegisters) EXPECT_EQ(value, 0u);
}

TYPED_TEST(DetectorModel, ModuleKeysChipsByPositionAndKeepsItsCount) {
  typename TestFixture::Module plain;
  EXPECT_EQ(plain.mModuleID, 0);
  EXPECT_FALSE(plain.mEnabled);
  EXPECT_EQ(plain.mChipCount, 0);
  EXPECT_TRUE(plain.mChips.empty());

  typename TestFixture::Module module(4, true);
  int ids[] = {1, 1, 9};  // identifiers may repeat: each entry is its own chip
  module.createChips(ids, 3);
  ASSERT_EQ(module.mChips.size(), 3u);
  EXPECT_EQ(module.mChipCount, 3);
  for (int position = 0; position < 3; ++position) {
    // mChips is keyed by position 0 to 2, not by identifier, so the repeated identifier 1 sits at
    // positions 0 and 1.
    EXPECT_EQ(module.mChips.at(position)->mChipID, ids[position]);
    EXPECT_TRUE(module.mChips.at(position)->mEnabled);
  }
  // The first argument is the chip position, so only position 1 changes and position 0 still reads
  // 0.
  module.setRegister(1, 5, 77u);
  EXPECT_EQ(module.getRegister(1, 5), 77u);
  EXPECT_EQ(module.getRegister(0, 5), 0u);
  // Positions 3 and -1 hold no chip, so the lookup throws from map::at.
  expectMapAtFailure([&] { module.getRegister(3, 0); }, "chip position 3");
  expectMapAtFailure([&] { module.setRegister(-1, 0, 1u); }, "chip position -1");

  // removeChips empties mChips but leaves mChipCount at 3, so the count is the recorded one and is
  // not derived from the map.
  module.removeChips();
  EXPECT_TRUE(module.mChips.empty());
  EXPECT_EQ(module.mChipCount, 3);
}

TYPED_TEST(DetectorModel, ModulesAreReplacedAsAWholeAndRepeatedIdentifiersKeepTheLast) {
  typename TestFixture::System s;
  EXPECT_EQ(s.numberOfModules(), 0);
  EXPECT_EQ(s.numberOfChips(), 0);

  int first[] = {5};
  int chips[] = {0, 1};
  // Module 5 with two chips makes it observable that the later createModules discards it.
  s.createModules(first, 1);
  s.createChips(5, chips, 2);
  ASSERT_EQ(s.numberOfChips(), 2);

  int ids[] = {3, 1, 3};
  // The whole module set is replaced. The repeated 3 yields one module, so there are two modules.
  s.createModules(ids, 3);
  EXPECT_EQ(s.numberOfModules(), 2);
  EXPECT_EQ(TestFixture::moduleKeys(s), (std::vector<int>{1, 3}));
  EXPECT_EQ(s.numberOfChips(), 0);  // module 5 and its chips are gone
  for (const auto& entry : s.mModules) {
    EXPECT_EQ(entry.second->mModuleID, entry.first);
    EXPECT_TRUE(entry.second->mEnabled);
    // The new modules come enabled, keyed by their own id, and with no chips.
    EXPECT_EQ(entry.second->mChipCount, 0);
  }
  // Module 5 is no longer a key, so asking for its chips throws.
  expectMapAtFailure([&] { s.numberOfChips(5); }, "released module 5");

  int one[] = {-8};
  // Negative identifiers are accepted as keys, and this call again replaces everything.
  s.createModules(one, 1);
  EXPECT_EQ(TestFixture::moduleKeys(s), (std::vector<int>{-8}));

  // A count of 0 or below clears all modules and creates none.
  for (int n : {0, -1}) {
    s.createModules(ids, n);
    EXPECT_EQ(s.numberOfModules(), 0) << "n = " << n;
  }
}

// numberOfChips() sums each module's recorded mChipCount.
TYPED_TEST(DetectorModel, ChipCountsAreTheRecordedOnesSummedOverModules) {
  typename TestFixture::System s;
  int modules[] = {2, 1, 7};
  int chips[] = {10, 11, 12};
  s.createModules(modules, 3);
  s.createChips(1, chips, 2);
  s.createChips(2, chips, 3);
  EXPECT_EQ(s.numberOfChips(1), 2);
  EXPECT_EQ(s.numberOfChips(2), 3);
  EXPECT_EQ(s.numberOfChips(7), 0);  // created, never given chips
  EXPECT_EQ(s.numberOfChips(), 5);

  s.createChips(2, chips, 1);  // replaces, does not add
  EXPECT_EQ(s.numberOfChips(2), 1);
  // The single chip left is the first entry of the array, identifier 10.
  EXPECT_EQ(s.mModules.at(2)->mChips.size(), 1u);
  EXPECT_EQ(s.mModules.at(2)->mChips.at(0)->mChipID, 10);
  EXPECT_EQ(s.numberOfChips(), 3);

  // A negative count makes no chips and must not pull the total below the
  // chips that exist.
  s.createChips(7, chips, -4);
  // The count for module 7 stays 0, not -4, and the total remains 3.
  EXPECT_EQ(s.numberOfChips(7), 0);
  EXPECT_TRUE(s.mModules.at(7)->mChips.empty());
  EXPECT_EQ(s.numberOfChips(), 3);
}

// The system forwards module id, chip position and register number to the matching chip.
TYPED_TEST(DetectorModel, RegistersThroughTheSystem) {
  typename TestFixture::System s;
  int modules[] = {1};
  int chips[] = {1};  // chip identifier 1 at position 0
  s.createModules(modules, 1);
  s.createChips(1, chips, 1);

  // A value above 16 bits passes through the system unmasked.
  s.setRegister(1, 0, 29, 0x10007u);
  EXPECT_EQ(s.getRegister(1, 0, 29), 0x10007u);

  // Register numbers out of range are ignored here too, so all other registers stay zero.
  s.setRegister(1, 0, 36, 5u);
  s.setRegister(1, 0, -1, 5u);
  EXPECT_EQ(s.getRegister(1, 0, 36), 0u);
  EXPECT_EQ(s.getRegister(1, 0, -1), 0u);
  for (int reg = 0; reg < 36; ++reg) {
    EXPECT_EQ(s.getRegister(1, 0, reg), reg == 29 ? 0x10007u : 0u) << reg;
  }
}

TYPED_TEST(DetectorModel, AbsentModulesAndChipPositionsRaiseOutOfRangeAndChangeNothing) {
  typename TestFixture::System s;
  int modules[] = {1};
  int chips[] = {1};
  s.createModules(modules, 1);
  s.createChips(1, chips, 1);
  s.setRegister(1, 0, 3, 9u);

  // Each call names module 2, which does not exist, and throws from map::at.
  expectMapAtFailure([&] { s.createChips(2, chips, 1); }, "createChips on module 2");
  expectMapAtFailure([&] { s.numberOfChips(2); }, "numberOfChips(2)");
  expectMapAtFailure([&] { s.getRegister(2, 0, 0); }, "getRegister on module 2");
  expectMapAtFailure([&] { s.setRegister(2, 0, 0, 1u); }, "setRegister on module 2");
  // Chips are addressed by position: chip identifier 1 sits at position 0.
  expectMapAtFailure([&] { s.getRegister(1, 1, 3); }, "getRegister on chip position 1");
  expectMapAtFailure([&] { s.setRegister(1, 1, 3, 1u); }, "setRegister on chip position 1");

  // After the failures, the module set, the chip total and the stored register are all unchanged.
  EXPECT_EQ(TestFixture::moduleKeys(s), (std::vector<int>{1}));
  EXPECT_EQ(s.numberOfChips(), 1);
  EXPECT_EQ(s.getRegister(1, 0, 3), 9u);
}

// The Vantor build prints to a stream it is given.
std::string vantorSummary(System& s) {
  std::ostringstream out;
  s.print(out);
  return out.str();
}

// The Orlith build prints without a stream argument. Its output is read from the StdoutCapture
// alive during the call.
std::string orlithSummary(orlith::System& s) {
  testsupport::StdoutCapture out;
  s.print();
  return out.text();
}

TEST(DetectorModelSummary, EachLibraryPrintsItsOwnFormat) {
  struct Case {
    std::vector<int> modules;
    int chipsPerModule;
    const char* modulesText;
    const char* chipsText;
  };
  // The cases are no modules; one module with one chip; and two modules with six chips each,
  // giving 12.
  const Case cases[] = {{{}, 0, "0", "0"}, {{1}, 1, "1", "1"}, {{4, 12}, 6, "2", "12"}};
  for (const Case& c : cases) {
    System vantor;
    orlith::System orlith;
    std::vector<int> ids = c.modules;
    // Every chip gets identifier 0, chipsPerModule of them per module.
    std::vector<int> chips(c.chipsPerModule, 0);
    vantor.createModules(ids.data(), static_cast<int>(ids.size()));
    orlith.createModules(ids.data(), static_cast<int>(ids.size()));
    for (int m : ids) {
      vantor.createChips(m, chips.data(), c.chipsPerModule);
      orlith.createChips(m, chips.data(), c.chipsPerModule);
    }
    // Both libraries print the same two count lines; only the framing around them differs.
    const std::string counts = std::string("   number of Modules     : ") + c.modulesText +
                               "\n   number of FE-I4 chips : " + c.chipsText + "\n";

    // This capture is open while Vantor prints, so the test can show Vantor writes nothing to
    // stdout.
    testsupport::StdoutCapture nothingOnStdout;
    EXPECT_EQ(vantorSummary(vantor),
              "\n *-----------------------------*\n"
              "      System construction\n"
              "  -----------------------------\n" +
                  counts + " *-----------------------------*\n\n");
    EXPECT_EQ(nothingOnStdout.text(), "");
    // The Orlith frame has other rule lines and padding and ends in a single blank line.
    EXPECT_EQ(orlithSummary(orlith),
              " -------------------------------\n"
              "       System construction      \n"
              " -------------------------------\n" +
                  counts + "\n");
  }
}

}  // namespace
