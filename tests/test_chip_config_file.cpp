// Chip configuration files: the saved form, reading back to the same image,
// and malformed files, which give errors that point at the token and no
// image at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip/ChipConfigFile.h"
#include "chip/RegisterMap.h"
#include "tests/support/TempFolder.h"

namespace {

using fei4::ChipConfigRead;
using fei4::RegisterImage;

// File name handed to the parser; every error text begins with it, as in "chip0.cfg:1:1: ...".
const std::string kFile = "chip0.cfg";

// A base whose register 0 and bits above 15 no file can reach.
RegisterImage markedBase() {
  RegisterImage base;
  base.fill(0xBEEF0000u);
  // Register 0 gets its own value so the round-trip test can check that it comes back from the
  // base unchanged.
  base[0] = 0x1234u;
  return base;
}

// Collects the error texts so an assertion can print them all at once or compare them as one list.
std::vector<std::string> errorTexts(const ChipConfigRead& read) {
  std::vector<std::string> texts;
  for (const fei4::ChipConfigError& error : read.errors) texts.push_back(error.text());
  return texts;
}

// Images that exercise every bit: the start-up image, all ones, all zeros
// and a scrambled one.
std::vector<RegisterImage> sampleImages() {
  RegisterImage ones;
  ones.fill(0xFFFFu);
  RegisterImage scrambled{};
  // A fixed-seed linear congruential sequence gives the same scrambled image on every run.
  // Shifting right by 8 keeps 24 bits of state, so these words also set bits above 15, which no
  // file carries.
  unsigned state = 12345u;
  for (unsigned& word : scrambled) {
    state = state * 1103515245u + 12345u;
    word = state >> 8;
  }
  return {fei4::startupRegisters(), ones, RegisterImage{}, scrambled};
}

TEST(ChipConfigFile, SavedTextReadsBackToTheSameBitsAndSavesToTheSameBytes) {
  const RegisterImage base = markedBase();
  for (const RegisterImage& image : sampleImages()) {
    const std::string saved = fei4::formatChipConfig(image);
    const ChipConfigRead read = fei4::parseChipConfig(saved, kFile, base);
    ASSERT_TRUE(read.registers.has_value()) << testing::PrintToString(errorTexts(read));
    const RegisterImage& back = *read.registers;
    // The saved form does not cover register 0, so register 0 must come back from the base.
    EXPECT_EQ(back[0], base[0]);
    for (int reg = fei4::kFirstFieldRegister; reg <= fei4::kLastFieldRegister; ++reg) {
      // Only the low 16 bits of each field register come from the file. The upper bits must still
      // hold the base's marker, not the image's upper bits.
      EXPECT_EQ(back[reg] & 0xFFFFu, image[reg] & 0xFFFFu) << "register " << reg;
      EXPECT_EQ(back[reg] & 0xFFFF0000u, 0xBEEF0000u) << "register " << reg;
    }
    // Saving the read image must give byte-identical text, which keeps the format stable under a
    // round trip.
    EXPECT_EQ(fei4::formatChipConfig(back), saved);
  }
}

TEST(ChipConfigFile, SavedFormGroupsFieldsByRegister) {
  const std::string saved = fei4::formatChipConfig(fei4::startupRegisters());
  // Each excerpt must appear verbatim, including the padding that aligns the values and the order
  // of fields within each register.
  const char* excerpts[] = {
      "## FE-I4B global configuration, registers 1 to 35: \"field value\", value in decimal or 0x hex; "
      "the last line is \"## end of configuration\"\n"
      "## Register 1\n"
      "Reg1Spare15_9    0\n"
      "SmallHitErase    0\n"
      "EventLimit       0\n"
      "## Register 2\n"
      "Trig_Count       2\n"
      "Conf_AddrEnable  1\n"
      "Reg2Spare10_0    0\n"
      "## Register 3\n"
      "ErrorMask0       0xFFFF\n"
      "## Register 4\n"
      "ErrorMask1       0xFFFF\n",
      "## Register 13\n"
      "S1               0\n"
      "S0               0\n"
      "Pixel_Strobes    0x0000\n"
      "Reg13Spare0      0\n",
      "## Register 25\n"
      "Trig_Lat         5\n"
      "DisableColCnfg2  0x00\n"
      "## Register 26\n"
      "CMDcnt           9\n"
      "StopModeCnfg     0\n"
      "HitDiscCnfg      0\n"
      "## Register 27 (bit 0: part of CMDcnt, under register 26)\n"
      "EN_PLL           1\n",
  };
  for (const char* excerpt : excerpts) EXPECT_NE(saved.find(excerpt), std::string::npos) << excerpt;
  const std::string end = "## Register 35\nChip_SN          0\n## end of configuration\n";
  // The end line must be the very last bytes of the text, right after register 35.
  EXPECT_EQ(saved.substr(saved.size() - end.size()), end);
  // "ErrorMask " with its trailing space matches only the combined view, not ErrorMask0 or
  // ErrorMask1. This check and the next show that views over other fields are left out.
  EXPECT_EQ(saved.find("ErrorMask "), std::string::npos) << "views are not written";
  EXPECT_EQ(saved.find("CalPulseWidth"), std::string::npos) << "views are not written";
}

// A saved file cut anywhere (in a number, at a line's end, before the last
// line) gives no image; the whole one, or one behind a byte-order mark,
// reads as saved. A file without the promise of its last line (written by
// hand or by an older version) reads as before even when cut.
TEST(ChipConfigFile, ASavedFileCutShortIsRefused) {
  const RegisterImage base = markedBase();
  const std::string saved = fei4::formatChipConfig(sampleImages().back());
  const ChipConfigRead whole = fei4::parseChipConfig(saved, kFile, base);
  ASSERT_TRUE(whole.registers.has_value());
  // Skips the label, which is padded to the same width as in the saved form, then adds one, so the
  // cut keeps only the value's first character.
  const std::size_t number = saved.find("LVDSDrvVos") + std::string("LVDSDrvVos       ").size() + 1;
  // The cuts fall inside a value, at the start of a register group, just before the end line,
  // inside the end line (its last character and newline gone), and right after the heading line.
  const std::size_t cuts[] = {number, saved.find("## Register 20"), saved.rfind("## end"), saved.size() - 2,
                              saved.find('\n') + 1};
  for (const std::size_t cut : cuts) {
    const ChipConfigRead read = fei4::parseChipConfig(saved.substr(0, cut), kFile, base);
    EXPECT_FALSE(read.registers.has_value()) << "cut at " << cut;
    // Each cut gives exactly one error, the missing last line, and no further errors about the
    // text that was cut away.
    ASSERT_EQ(read.errors.size(), 1u) << testing::PrintToString(errorTexts(read));
    EXPECT_NE(read.errors[0].text().find("ends before its last line \"## end of configuration\""), std::string::npos)
        << read.errors[0].text();
  }
  // The three bytes form the UTF-8 byte-order mark; the image read behind it must equal the
  // unmarked one.
  const ChipConfigRead marked = fei4::parseChipConfig("\xEF\xBB\xBF" + saved, kFile, base);
  ASSERT_TRUE(marked.registers.has_value()) << testing::PrintToString(errorTexts(marked));
  EXPECT_EQ(*marked.registers, *whole.registers);
  // Dropping the heading line removes the promise of the end line, so the same cut at register 20
  // is then accepted.
  const std::string older = saved.substr(saved.find('\n') + 1);
  EXPECT_TRUE(fei4::parseChipConfig(older.substr(0, older.find("## Register 20")), kFile, base).registers);
  // A single hand-written field line behind a byte-order mark, with no heading, also reads.
  EXPECT_TRUE(fei4::parseChipConfig("\xEF\xBB\xBFVthin_AltFine 150\n", kFile, base).registers);
}

TEST(ChipConfigFile, ThroughFilesOnDisk) {
  testsupport::TempFolder folder;
  const std::string path = folder.path() + "/chip.cfg";
  // The scrambled image, whose bits above 15 are set.
  const RegisterImage image = sampleImages().back();
  std::string error;
  ASSERT_TRUE(fei4::saveChipConfig(path, image, error)) << error;
  // The base here is all zeros, so each register read back equals the image's low 16 bits alone.
  const ChipConfigRead read = fei4::readChipConfig(path, RegisterImage{});
  ASSERT_TRUE(read.registers.has_value()) << testing::PrintToString(errorTexts(read));
  for (int reg = fei4::kFirstFieldRegister; reg <= fei4::kLastFieldRegister; ++reg)
    EXPECT_EQ((*read.registers)[reg], image[reg] & 0xFFFFu) << "register " << reg;

  const ChipConfigRead missing = fei4::readChipConfig(folder.path() + "/missing.cfg", RegisterImage{});
  EXPECT_FALSE(missing.registers.has_value());
  // A missing file gives one error naming its path, and no image.
  EXPECT_EQ(errorTexts(missing), std::vector<std::string>{folder.path() + "/missing.cfg: cannot be read"});

  const std::string unwritable = folder.path() + "/no/such/folder/chip.cfg";
  EXPECT_FALSE(fei4::saveChipConfig(unwritable, image, error));
  // Saving creates no folders. The error names the file's parent folder, even though folders above
  // it are missing too.
  EXPECT_EQ(error, unwritable + ": the folder " + folder.path() + "/no/such/folder does not exist");
}

// A file sets what it names over the base, by any name of a field in any
// case, with the value forms and comments the other set-up files know.
TEST(ChipConfigFile, AppliesNamedFieldsOverTheBase) {
  const RegisterImage base = markedBase();
  struct Case {
    const char* text;
    std::vector<std::pair<int, unsigned>> changed;  // register, bits 15:0 afterwards
  };
  // Worked examples: PxStrobes 0x1001 lands as 0x2002 in register 13 because Reg13Spare0 holds bit
  // 0 below Pixel_Strobes. Reg6Spare15_8 124 becomes 124 shifted by 8, 0x7C00. ErrorMask splits
  // into register 3 (low half) and register 4 (high half). CMDcnt reaches across registers 26 and
  // 27, and CalPulseDelay and CalPulseWidth together fill bits of register 26.
  const Case cases[] = {
      {"", {}},
      {"## only a comment\n\n   \t\n##\n", {}},
      {"PlsrDAC 1", {{21, 0x0200}}},
      {"plsrdac 1\n", {{21, 0x0200}}},
      {"Trig_Lat 0xd2 colpr_mode 0X3 ## the rest is a comment: Foo 1\n", {{25, 0xD200}, {22, 0x0300}}},
      {"TrigCnt 1\r\nConf_AddrEnable 001\r\n", {{2, 0x1800}}},
      {"\tPxStrobes\t0x1001\v\f", {{13, 0x2002}}},
      {"CMDcnt 0x2001", {{26, 0x0008}, {27, 0x0001}}},
      {"CalPulseDelay 3 CalPulseWidth 9", {{26, 0x1848}}},
      {"ErrorMask 0x12345678", {{3, 0x5678}, {4, 0x1234}}},
      {"Reg6Spare15_8 124 Reg34Spare3_0 13", {{6, 0x7C00}, {34, 0x000D}}},
      {"PlsrDAC 0\nErrorMask0 0 ## zero values still clear the bits\n", {{21, 0}, {3, 0}}},
  };
  for (const Case& c : cases) {
    const ChipConfigRead read = fei4::parseChipConfig(c.text, kFile, base);
    ASSERT_TRUE(read.registers.has_value()) << c.text << testing::PrintToString(errorTexts(read));
    RegisterImage expected = base;
    // Listed registers take the marker in their upper bits and the given low bits. All other
    // registers must equal the base exactly, so a field must not disturb neighbouring bits.
    for (const auto& [reg, bits] : c.changed) expected[reg] = 0xBEEF0000u | bits;
    EXPECT_EQ(*read.registers, expected) << c.text;
  }
}

TEST(ChipConfigFile, MalformedFilesGiveErrorsAtTheTokenAndNoImage) {
  const std::string notNumber = " is not a number (decimal, or hexadecimal after 0x)";
  struct Case {
    std::string text;
    std::vector<std::string> errors;
  };
  // Columns count from 1. In "  Trig_Lat -1", the two spaces and the eight-letter name fill
  // columns 1 to 10 and the space fills 11, so the value starts at 12. Tokens pair up as name and
  // value: "//" takes "Trig_Lat" as its value, and "5" at column 13 opens a new pair. "##" starts
  // a comment only as a token of its own, and a comment right after a name leaves the field
  // without a value.
  const Case cases[] = {
      {"Foo 3\n", {"chip0.cfg:1:1: unknown field \"Foo\""}},
      {"PlsrDAC 1\nFoo 3\n", {"chip0.cfg:2:1: unknown field \"Foo\""}},
      {"PlsrDAC 1024",
       {"chip0.cfg:1:9: value \"1024\" of field \"PlsrDAC\" is too large: at most 1023 (10 bits)"}},
      {"PlsrDAC 0x400",
       {"chip0.cfg:1:9: value \"0x400\" of field \"PlsrDAC\" is too large: at most 1023 (10 bits)"}},
      {"Trig_Lat 99999999999999999999999",
       {"chip0.cfg:1:10: value \"99999999999999999999999\" of field \"Trig_Lat\" is too large: at most 255 "
        "(8 bits)"}},
      {"ErrorMask 0x100000000",
       {"chip0.cfg:1:11: value \"0x100000000\" of field \"ErrorMask\" is too large: at most 4294967295 (32 "
        "bits)"}},
      {"  Trig_Lat -1", {"chip0.cfg:1:12: value \"-1\" of field \"Trig_Lat\" is negative"}},
      {"Trig_Lat -0x10", {"chip0.cfg:1:10: value \"-0x10\" of field \"Trig_Lat\" is negative"}},
      {"Trig_Lat abc", {"chip0.cfg:1:10: value \"abc\" of field \"Trig_Lat\"" + notNumber}},
      {"Trig_Lat 12abc", {"chip0.cfg:1:10: value \"12abc\" of field \"Trig_Lat\"" + notNumber}},
      {"Trig_Lat +5", {"chip0.cfg:1:10: value \"+5\" of field \"Trig_Lat\"" + notNumber}},
      {"Trig_Lat 0x", {"chip0.cfg:1:10: value \"0x\" of field \"Trig_Lat\"" + notNumber}},
      {"Trig_Lat 0xG1", {"chip0.cfg:1:10: value \"0xG1\" of field \"Trig_Lat\"" + notNumber}},
      {"Trig_Lat 1.5", {"chip0.cfg:1:10: value \"1.5\" of field \"Trig_Lat\"" + notNumber}},
      {"Trig_Lat -", {"chip0.cfg:1:10: value \"-\" of field \"Trig_Lat\"" + notNumber}},
      {"Trig_Lat 5\nTrigLat 6\n",
       {"chip0.cfg:2:1: field \"TrigLat\" sets bits already set on line 1 by \"Trig_Lat\""}},
      {"Trig_Lat 5 trig_lat 5",
       {"chip0.cfg:1:12: field \"trig_lat\" sets bits already set on line 1 by \"Trig_Lat\""}},
      {"CMDcnt 9\n## the split form as well\nCalPulseWidth 9",
       {"chip0.cfg:3:1: field \"CalPulseWidth\" sets bits already set on line 1 by \"CMDcnt\""}},
      {"ErrorMask1 0\nErrorMask 0",
       {"chip0.cfg:2:1: field \"ErrorMask\" sets bits already set on line 1 by \"ErrorMask1\""}},
      {"PlsrDAC\n", {"chip0.cfg:1:1: field \"PlsrDAC\" has no value"}},
      {"PlsrDAC ## set later\n", {"chip0.cfg:1:1: field \"PlsrDAC\" has no value"}},
      {"Trig_Lat 5 PlsrDAC", {"chip0.cfg:1:12: field \"PlsrDAC\" has no value"}},
      {"Trig_Lat 5\r\nPlsrDAC x\r\n", {"chip0.cfg:2:9: value \"x\" of field \"PlsrDAC\"" + notNumber}},
      {"Trig_Lat 5\rPlsrDAC x\r", {"chip0.cfg:2:9: value \"x\" of field \"PlsrDAC\"" + notNumber}},
      {"#Trig_Lat 5", {"chip0.cfg:1:1: unknown field \"#Trig_Lat\""}},
      {"##Trig_Lat 5", {"chip0.cfg:1:1: unknown field \"##Trig_Lat\""}},
      {"// Trig_Lat 5", {"chip0.cfg:1:1: unknown field \"//\"", "chip0.cfg:1:13: unknown field \"5\""}},
      {"Reg21 0x200", {"chip0.cfg:1:1: unknown field \"Reg21\""}},
      {"Pls\x1b[2J 1", {"chip0.cfg:1:1: unknown field \"Pls\\x1B[2J\""}},
      {"Say\"hi\" 1", {"chip0.cfg:1:1: unknown field \"Say\\x22hi\\x22\""}},
      {std::string(70, 'A') + " 1", {"chip0.cfg:1:1: unknown field \"" + std::string(64, 'A') + "...\""}},
      {"Foo 1\nPlsrDAC 2000 Trig_Lat 5\n\nTrig_Lat 6 Colpr_Mode\n",
       {"chip0.cfg:1:1: unknown field \"Foo\"",
        "chip0.cfg:2:9: value \"2000\" of field \"PlsrDAC\" is too large: at most 1023 (10 bits)",
        "chip0.cfg:4:1: field \"Trig_Lat\" sets bits already set on line 2 by \"Trig_Lat\"",
        "chip0.cfg:4:12: field \"Colpr_Mode\" has no value"}},
  };
  // Parsing goes on after the first error, one error per bad pair, in file order. Control and
  // quote bytes appear escaped as \x1B and \x22, and names longer than 64 characters are cut and
  // end in "...". An overlong decimal value is reported as too large, not as not a number.
  for (const Case& c : cases) {
    const ChipConfigRead read = fei4::parseChipConfig(c.text, kFile, fei4::startupRegisters());
    EXPECT_FALSE(read.registers.has_value()) << c.text;
    EXPECT_EQ(errorTexts(read), c.errors) << c.text;
  }
}

TEST(ChipConfigFile, ErrorsCarryLineColumnAndTheWholeToken) {
  const std::string longName(100, 'B');
  const ChipConfigRead read =
      fei4::parseChipConfig("\n  PlsrDAC 5 " + longName + " 1", kFile, RegisterImage{});
  ASSERT_EQ(read.errors.size(), 1u);
  const fei4::ChipConfigError& error = read.errors[0];
  EXPECT_EQ(error.file, kFile);
  EXPECT_EQ(error.line, 2u);
  EXPECT_EQ(error.column, 13u);
  // The token keeps all 100 characters, while the error text shortens names beyond 64 characters.
  EXPECT_EQ(error.token, longName);
}

}  // namespace
