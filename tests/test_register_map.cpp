// The FE-I4B global register field table: geometry, names, start-up values
// and the encodings every register table agrees on; and named access in both
// builds of the detector model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "chip/RegisterMap.h"
#include "chip/StartupSequence.h"
#include "daq/FEI4B.h"
#include "standalone/FEI4B.h"

namespace {

using fei4::FieldKind;
using fei4::FieldPart;
using fei4::RegisterField;
using fei4::RegisterImage;

const RegisterField& field(const std::string& name) {
  const RegisterField* f = fei4::findRegisterField(name);
  // A lookup miss throws, so a misspelt name fails the test instead of dereferencing null.
  if (f == nullptr) throw std::runtime_error("no field " + name);
  return *f;
}

// Register bits of a field, one mask per register.
RegisterImage bitsOf(const RegisterField& f) {
  RegisterImage bits{};
  // Each part contributes (2^width − 1) << lowBit to its own register's mask. For example,
  // Colpr_Mode gives 0x0300 in register 22.
  for (const FieldPart& part : f.parts) bits[part.address] |= ((1u << part.width) - 1u) << part.lowBit;
  return bits;
}

std::string lower(std::string_view text) {
  std::string result(text);
  // The cast to unsigned char keeps tolower defined for bytes above 0x7F.
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

std::vector<std::string> namesOf(const RegisterField& f) {
  std::vector<std::string> names{std::string(f.name)};
  std::istringstream aliases{std::string(f.aliases)};
  // Aliases are read as a whitespace-separated list, so a name can never contain a space.
  for (std::string alias; aliases >> alias;) names.push_back(alias);
  return names;
}

// The first part gives the field's address and lowBit. Every part lies inside a field register and
// inside the register width, and the part widths add up to the field width, which is at most 32.
TEST(RegisterMap, PartsLieInsideRegistersOneToThirtyFiveAndMakeUpTheWidth) {
  for (const RegisterField& f : fei4::registerFields()) {
    SCOPED_TRACE(std::string(f.name));
    ASSERT_FALSE(f.parts.empty());
    EXPECT_EQ(f.address, f.parts[0].address);
    EXPECT_EQ(f.lowBit, f.parts[0].lowBit);
    int width = 0;
    for (const FieldPart& part : f.parts) {
      EXPECT_GE(part.address, fei4::kFirstFieldRegister);
      EXPECT_LE(part.address, fei4::kLastFieldRegister);
      EXPECT_GE(part.lowBit, 0);
      EXPECT_GE(part.width, 1);
      EXPECT_LE(part.lowBit + part.width, fei4::kRegisterWidth);
      width += part.width;
    }
    EXPECT_EQ(f.width, width);
    EXPECT_LE(f.width, 32);
  }
}

// Settings and spares claim every bit 15:0 of registers 1 to 35 exactly
// once; a view lies wholly on settings, never on spares or unclaimed bits.
TEST(RegisterMap, SettingsAndSparesCoverEveryBitOnceAndViewsOnlyOverlapSettings) {
  // Records, for each register bit, which setting or spare claimed it. Views are skipped in this
  // pass and checked against it afterwards.
  std::string owner[fei4::kRegisterCount][fei4::kRegisterWidth];
  FieldKind ownerKind[fei4::kRegisterCount][fei4::kRegisterWidth] = {};
  for (const RegisterField& f : fei4::registerFields()) {
    if (f.kind == FieldKind::kView) continue;
    for (const FieldPart& part : f.parts) {
      for (int bit = part.lowBit; bit < part.lowBit + part.width; ++bit) {
        EXPECT_EQ(owner[part.address][bit], "") << f.name << " overlaps " << owner[part.address][bit]
                                                << " at register " << part.address << " bit " << bit;
        owner[part.address][bit] = f.name;
        ownerKind[part.address][bit] = f.kind;
      }
    }
  }
  for (int reg = 0; reg < fei4::kRegisterCount; ++reg) {
    for (int bit = 0; bit < fei4::kRegisterWidth; ++bit) {
      // A bit must be claimed if and only if its register lies between kFirstFieldRegister and
      // kLastFieldRegister.
      const bool fieldRegister = reg >= fei4::kFirstFieldRegister && reg <= fei4::kLastFieldRegister;
      EXPECT_EQ(owner[reg][bit].empty(), !fieldRegister) << "register " << reg << " bit " << bit;
    }
  }
  for (const RegisterField& f : fei4::registerFields()) {
    if (f.kind != FieldKind::kView) continue;
    for (const FieldPart& part : f.parts) {
      for (int bit = part.lowBit; bit < part.lowBit + part.width; ++bit)
        EXPECT_EQ(ownerKind[part.address][bit], FieldKind::kSetting)
            << f.name << " register " << part.address;
    }
  }
}

TEST(RegisterMap, ListedByRegisterThenFromTheHighestBitDownWithViewsAfterSettings) {
  const std::vector<RegisterField>& fields = fei4::registerFields();
  auto key = [](const RegisterField& f) {
    // Orders by register, then by the first part's top bit, negated so that higher bits sort
    // first, then settings before views (false < true). Example: lowBit 8 with width 2 gives a top
    // bit of 9, so the key is −9.
    return std::make_tuple(f.address, -(f.lowBit + f.parts[0].width - 1), f.kind == FieldKind::kView);
  };
  for (std::size_t i = 1; i < fields.size(); ++i)
    EXPECT_LE(key(fields[i - 1]), key(fields[i])) << fields[i - 1].name << " before " << fields[i].name;
}

// Setting a value moves only the field's own bits, whatever the image held,
// and every value bit lands on a bit of its own.
TEST(RegisterMap, EveryFieldRoundTripsThroughItsBitsAlone) {
  // Both all-zero and all-one backgrounds are used, so a stray cleared bit or a stray set bit
  // outside the field shows up.
  const unsigned backgrounds[] = {0u, 0xFFFFu, 0xFFFFFFFFu, 0x5A5AC3C3u};
  for (const RegisterField& f : fei4::registerFields()) {
    SCOPED_TRACE(std::string(f.name));
    const RegisterImage bits = bitsOf(f);
    const unsigned max = fei4::fieldMaximum(f);
    for (const unsigned background : backgrounds) {
      // The values cover both extremes, two alternating patterns masked to the width, and the
      // lowest and highest value bits.
      for (const unsigned value : {max, 0u, 0x55555555u & max, 0xA5C3E1F0u & max, 1u, 1u << (f.width - 1)}) {
        RegisterImage image;
        image.fill(background);
        fei4::setFieldValue(f, image.data(), value);
        EXPECT_EQ(fei4::fieldValue(f, image.data()), value) << "background " << background;
        for (int reg = 0; reg < fei4::kRegisterCount; ++reg)
          EXPECT_EQ(image[reg] & ~bits[reg], background & ~bits[reg]) << "register " << reg;
      }
    }
    std::set<std::pair<int, unsigned>> landed;
    for (int i = 0; i < f.width; ++i) {
      RegisterImage image{};
      fei4::setFieldValue(f, image.data(), 1u << i);
      std::vector<std::pair<int, unsigned>> set;
      for (int reg = 0; reg < fei4::kRegisterCount; ++reg) {
        if (image[reg] != 0) set.emplace_back(reg, image[reg]);
      }
      ASSERT_EQ(set.size(), 1u) << "value bit " << i;
      // x & (x − 1) is zero only for a single set bit; the size check above already rules out
      // zero.
      EXPECT_EQ(set[0].second & (set[0].second - 1), 0u) << "value bit " << i << " sets one bit";
      // If two value bits landed on the same register bit, the second insert would fail.
      EXPECT_TRUE(landed.insert(set[0]).second) << "value bit " << i << " shares a register bit";
    }
  }
}

TEST(RegisterMap, SetValueDropsBitsAboveTheWidth) {
  RegisterImage image{};
  // Colpr_Mode is two bits wide, so all ones reduce to 3, which is 0x0300 in register 22, and
  // every other register stays 0.
  fei4::setFieldValue(field("Colpr_Mode"), image.data(), 0xFFFFFFFFu);
  EXPECT_EQ(image[22], 0x0300u);
  EXPECT_EQ(std::count(image.begin(), image.end(), 0u), fei4::kRegisterCount - 1);
}

TEST(RegisterMap, MaximumAndFitFollowTheWidth) {
  struct Case {
    const char* name;
    unsigned maximum;
  };
  const Case cases[] = {
      {"SmallHitErase", 1},      {"Colpr_Mode", 3},  {"Trig_Lat", 255},      {"PlsrDAC", 1023},
      {"Pixel_Strobes", 0x1FFF}, {"CMDcnt", 0x3FFF}, {"ErrorMask0", 0xFFFF}, {"ErrorMask", 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    const RegisterField& f = field(c.name);
    EXPECT_EQ(fei4::fieldMaximum(f), c.maximum) << c.name;
    EXPECT_TRUE(fei4::fieldFits(f, c.maximum)) << c.name;
    EXPECT_TRUE(fei4::fieldFits(f, 0)) << c.name;
    // The 1ull keeps maximum + 1 from wrapping to 0 for the 32-bit ErrorMask, since 0 would fit.
    EXPECT_FALSE(fei4::fieldFits(f, c.maximum + 1ull)) << c.name;
    EXPECT_FALSE(fei4::fieldFits(f, ULLONG_MAX)) << c.name;
  }
}

// The start-up values of the table are those of the image the controllers
// load; registers that image leaves alone are 0.
TEST(RegisterMap, StartupValuesReproduceTheStartupImage) {
  RegisterImage expected{};
  // Registers absent from kStartupImage stay 0 in the expected image.
  for (const fei4::RegisterValue& reg : fei4::kStartupImage) expected[reg.address] = reg.value;
  const RegisterImage image = fei4::startupRegisters();
  for (int reg = 0; reg < fei4::kRegisterCount; ++reg)
    EXPECT_EQ(image[reg], expected[reg]) << "register " << reg;
  for (const RegisterField& f : fei4::registerFields()) {
    EXPECT_TRUE(fei4::fieldFits(f, f.startup)) << f.name;
    EXPECT_EQ(fei4::fieldValue(f, expected.data()), f.startup) << f.name;
  }
}

// Encodings that follow from the positions and bit orders, and in which
// every register table agrees; then the multi-register and disputed fields
// as this table places them.
TEST(RegisterMap, WorkedEncodings) {
  struct Setting {
    const char* name;
    unsigned value;
  };
  struct Case {
    std::vector<Setting> settings;
    std::vector<std::pair<int, unsigned>> registers;  // every register that is not 0 afterwards
  };
  const Case cases[] = {
      {{{"PlsrDAC", 1}}, {{21, 0x0200}}},
      {{{"Colpr_Mode", 3}}, {{22, 0x0300}}},
      {{{"Colpr_Mode", 1}}, {{22, 0x0200}}},
      {{{"Colpr_Addr", 1}}, {{22, 0x0080}}},
      {{{"Pixel_Strobes", 1u << 0}}, {{13, 0x2000}}},
      {{{"Pixel_Strobes", 1u << 12}}, {{13, 0x0002}}},
      {{{"Vthin_AltFine", 150}}, {{20, 0x0069}}},
      {{{"Trig_Lat", 210}}, {{25, 0xD200}}},
      {{{"Trig_Count", 1}, {"Conf_AddrEnable", 1}}, {{2, 0x1800}}},
      {{{"CMDcnt", 0x2001}}, {{26, 0x0008}, {27, 0x0001}}},
      {{{"CMDcnt", 0x1FFF}}, {{26, 0xFFF8}}},
      {{{"CalPulseDelay", 3}, {"CalPulseWidth", 9}}, {{26, 0x1848}}},
      {{{"ErrorMask", 0x12345678}}, {{3, 0x5678}, {4, 0x1234}}},
      {{{"CLK0", 4}}, {{28, 0x0004}}},
      {{{"CLK1", 1}}, {{28, 0x0080}}},
      {{{"DisableColCnfg0", 1}, {"DisableColCnfg2", 0x80}}, {{23, 0x0001}, {25, 0x0080}}},
      {{{"SELB0", 1}}, {{32, 0x0001}}},
      {{{"TempSensDiodeSel", 1}}, {{30, 0x8000}}},
      {{{"EventLimit", 1}}, {{1, 0x0080}}},
      {{{"PlsrDelay", 1}}, {{31, 0x0800}}},
  };
  for (const Case& c : cases) {
    RegisterImage image{};
    std::string what;
    for (const Setting& s : c.settings) {
      fei4::setFieldValue(field(s.name), image.data(), s.value);
      what += std::string(s.name) + "=" + std::to_string(s.value) + " ";
    }
    RegisterImage expected{};
    for (const auto& [reg, value] : c.registers) expected[reg] = value;
    // Comparing the whole image also proves that no register outside the listed ones was touched.
    EXPECT_EQ(image, expected) << what;
  }
  RegisterImage image{};
  // CMDcnt 0x309 lies in register 26 as 0x309 << 3 = 0x1848, the same word the CalPulseDelay 3 and
  // CalPulseWidth 9 case produces. Reading those two views back therefore gives 3 and 9.
  fei4::setFieldValue(field("CMDcnt"), image.data(), (3u << 8) | 9u);
  EXPECT_EQ(fei4::fieldValue(field("CalPulseDelay"), image.data()), 3u);
  EXPECT_EQ(fei4::fieldValue(field("CalPulseWidth"), image.data()), 9u);
}

TEST(RegisterMap, NamesAndAliasesAreUniqueAndFoundInAnyCase) {
  std::set<std::string> seen;
  for (const RegisterField& f : fei4::registerFields()) {
    for (const std::string& name : namesOf(f)) {
      // Uniqueness is checked on lower-case forms, because lookup ignores case.
      EXPECT_TRUE(seen.insert(lower(name)).second) << name << " names two fields";
      EXPECT_EQ(fei4::findRegisterField(name), &f) << name;
      EXPECT_EQ(fei4::findRegisterField(lower(name)), &f) << name;
      std::string upper = name;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(fei4::findRegisterField(upper), &f) << name;
    }
  }
  struct Alias {
    const char* alias;
    const char* name;
  };
  for (const Alias& a :
       {Alias{"TrigCnt", "Trig_Count"}, Alias{"PxStrobes", "Pixel_Strobes"},
        Alias{"pixel_latch_strobe", "Pixel_Strobes"}, Alias{"DigHitIn_Sel", "DIGHITIN_SEL"},
        Alias{"GADCVref", "BufVgOpAmp"}, Alias{"PLL_Enable", "EN_PLL"}, Alias{"ShiftReadBack", "SR_Read"},
        Alias{"EFUSE", "Chip_SN"}, Alias{"DisableColumnCnfg2", "DisableColCnfg2"}}) {
    const RegisterField* f = fei4::findRegisterField(a.alias);
    ASSERT_NE(f, nullptr) << a.alias;
    EXPECT_EQ(f->name, a.name);
  }
  // Lookup needs a whole name: an empty string, a prefix, a trailing space, two names together or
  // a bare word all return null.
  for (const char* unknown : {"", "PlsrDA", "PlsrDAC ", "TrigCnt TrigLat", "Trig", "Reg21", "Spare"})
    EXPECT_EQ(fei4::findRegisterField(unknown), nullptr) << '"' << unknown << '"';
}

// Named access works alike in libVantor's model and in libOrlith's.
template <typename Chip>
class NamedAccess : public ::testing::Test {};
struct ChipBuildName {
  template <typename Chip>
  static std::string GetName(int) {
    // Gives each instantiation a readable suffix in the test names instead of a type index.
    return std::is_same_v<Chip, ::FEI4B> ? "Vantor" : "Orlith";
  }
};
using ChipBuilds = ::testing::Types<::FEI4B, orlith::FEI4B>;
TYPED_TEST_SUITE(NamedAccess, ChipBuilds, ChipBuildName);

TYPED_TEST(NamedAccess, SetsAndGetsFieldsByNameAndRefusesWithoutChange) {
  TypeParam chip(3, true);
  // setField changes only the field's bits, so the upper bits written here must still be there
  // afterwards.
  chip.setRegister(21, 0xABCD0000u);  // bits above 15 are kept
  EXPECT_EQ(chip.setField("plsrdac", 1), 0);
  EXPECT_EQ(chip.getRegister(21), 0xABCD0200u);
  EXPECT_EQ(chip.setField("CMDcnt", 0x2001), 0);
  EXPECT_EQ(chip.getRegister(26), 0x0008u);
  EXPECT_EQ(chip.getRegister(27), 0x0001u);
  unsigned value = 0;
  EXPECT_EQ(chip.getField("PlsrDAC", value), 0);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(chip.getField("CMDcnt", value), 0);
  EXPECT_EQ(value, 0x2001u);

  unsigned before[TypeParam::kRegisterCount];
  // Snapshots the registers, so the check after the three refused calls can prove that none of
  // them changed anything.
  std::copy(std::begin(chip.mRegisters), std::end(chip.mRegisters), before);
  // 1024 is one more than PlsrDAC's 10-bit maximum of 1023.
  EXPECT_EQ(chip.setField("PlsrDAC", 1024), -1);
  EXPECT_EQ(chip.setField("NoSuchField", 0), -1);
  EXPECT_EQ(chip.setField("", 0), -1);
  EXPECT_TRUE(std::equal(std::begin(chip.mRegisters), std::end(chip.mRegisters), before));
  value = 77;
  // On a refusal getField leaves the output unchanged, so the marker 77 must survive.
  EXPECT_EQ(chip.getField("NoSuchField", value), -1);
  EXPECT_EQ(value, 77u);
}

}  // namespace
