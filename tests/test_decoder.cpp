/*
 * Checks Decoder one 24-bit record at a time. decodeBytes feeds three bytes, fieldsOf snapshots
 * all fourteen public fields, and Expected builds the snapshot a fresh decoder should reach after
 * one record, so each comparison also catches writes to fields the record kind should not touch.
 * The tests cover each kind's fields and info text, which fields survive a later record, the
 * report for undefined types and the verbosity levels that gate it, the trace line, and a sweep of
 * every first byte compared against the bit-set form of subbits. StdoutCapture and VerbosityScope
 * bracket each case so printed text is compared at a known level.
 */
#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <sstream>
#include <string>

#include "comm/BitsetHelper.h"
#include "daq/Decoder.h"
#include "tests/support/OutputCapture.h"

namespace {

using testsupport::StdoutCapture;
using testsupport::VerbosityScope;

// All fourteen members in declaration order, so that a test compares every
// field at once and sees a stray write as well as a missing one.
using Fields = std::array<unsigned int, 14>;

// Index 1 is the record header and index 2 the record type, which is what the undefined-type test
// patches by index.
Fields fieldsOf(const Decoder& d) {
  return {d.mChipID, d.mRecordHeader, d.mRecordType, d.mTriggerID, d.mBCID,  d.mColumn,      d.mRow,
          d.mToTTop, d.mToTBottom,    d.mRegType,    d.mAddress,   d.mValue, d.mServiceCode, d.mServiceData};
}

// Fields of a fresh decoder after one record, named by what the record sets.
struct Expected {
  // Every member starts at zero, so each helper below sets only its own kind's fields, and any
  // other field left nonzero by decode fails the comparison.
  unsigned int header = 0, type = 0, triggerID = 0, bcID = 0, column = 0, row = 0, totTop = 0, totBottom = 0,
               regType = 0, address = 0, value = 0, serviceCode = 0, serviceData = 0;
  Fields fields() const {
    // The chip ID slot stays 0 because no record sets it and a fresh decoder starts at zero.
    return {0,      header,    type,    triggerID, bcID,  column,      row,
            totTop, totBottom, regType, address,   value, serviceCode, serviceData};
  }
};

std::string infoOf(const Decoder& d) {
  std::ostringstream out;
  d.info(out);
  return out.str();
}

// decode takes the record as three chars; b0 holds bits 23-16, b1 bits 15-8 and b2 bits 7-0.
int decodeBytes(Decoder& d, unsigned char b0, unsigned char b1, unsigned char b2) {
  const char record[3] = {static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2)};
  return d.decode(record);
}

// Header 29 with type 1: for example 0xE9 is 11101 001, so the top five bits give 29 and the next
// three give 1.
Expected dataHeader(unsigned int trigger, unsigned int bc) {
  Expected e;
  e.header = 29, e.type = 1, e.triggerID = trigger, e.bcID = bc;
  return e;
}
// For 0xEA 0xC0 0x81, type is 010 = 2, bit 15 gives register type 1, and bits 14-0 are 0x4081 =
// 16513.
Expected addressRecord(unsigned int regType, unsigned int address) {
  Expected e;
  e.header = 29, e.type = 2, e.regType = regType, e.address = address;
  return e;
}
Expected valueRecord(unsigned int value) {
  Expected e;
  e.header = 29, e.type = 4, e.value = value;
  return e;
}
// For 0xEF 0x47 0xFF, type is 111 = 7, bits 15-10 are 010001 = 17, and bits 9-0 are 1023.
Expected serviceRecord(unsigned int code, unsigned int data) {
  Expected e;
  e.header = 29, e.type = 7, e.serviceCode = code, e.serviceData = data;
  return e;
}
// Any header other than 29 is a hit. For 0xF1 0x01 0x4F, the header is 11110 = 30, column bits
// 23-17 are 1111000 = 120, row bits 16-8 are 1 00000001 = 257, and the third byte splits into ToT
// 4 and 15.
Expected hitRecord(unsigned int header, unsigned int column, unsigned int row, unsigned int top,
                   unsigned int bottom) {
  Expected e;
  e.header = header, e.column = column, e.row = row, e.totTop = top, e.totBottom = bottom;
  return e;
}

const char kInfoHead[] = "----- Decoder Information -----\nChip ID    : 0\n";

struct RecordCase {
  unsigned char bytes[3];
  Expected expected;
  const char* kindLines;  // the lines between the chip ID line and the closing empty line
};

// The cases take each kind at small values and at all-ones fields; the last four service cases
// show that codes 14 to 16 print "Message" where the other codes print "Error Counter".
const RecordCase kRecordCases[] = {
    {{0xE9, 0x0F, 0x03}, dataHeader(15, 3), "Trigger ID : 15\nBC ID      : 3\n"},
    {{0xE9, 0xF0, 0xFF}, dataHeader(0, 255), "Trigger ID : 0\nBC ID      : 255\n"},  // bits 15-12 not decoded
    {{0xF1, 0x01, 0x4F},
     hitRecord(30, 120, 257, 4, 15),
     "Column     : 120\nRow        : 257\nToT top    : 4\nToT bot    : 15\n"},
    {{0xE7, 0xFF, 0xFF},
     hitRecord(28, 115, 511, 15, 15),
     "Column     : 115\nRow        : 511\nToT top    : 15\nToT bot    : 15\n"},
    {{0xFF, 0xFF, 0xFF},
     hitRecord(31, 127, 511, 15, 15),
     "Column     : 127\nRow        : 511\nToT top    : 15\nToT bot    : 15\n"},
    {{0x00, 0x00, 0x00},
     hitRecord(0, 0, 0, 0, 0),
     "Column     : 0\nRow        : 0\nToT top    : 0\nToT bot    : 0\n"},
    {{0xEA, 0xC0, 0x81}, addressRecord(1, 16513), "Reg Type   : 1\nAddress    : 16513\n"},
    {{0xEA, 0x7F, 0xFF}, addressRecord(0, 32767), "Reg Type   : 0\nAddress    : 32767\n"},
    {{0xEC, 0x00, 0x01}, valueRecord(1), "Value      : 1\n"},
    {{0xEC, 0xFF, 0xFF}, valueRecord(65535), "Value      : 65535\n"},
    {{0xEF, 0x47, 0xFF}, serviceRecord(17, 1023), "Service Recode : 17\nError Counter  : 1023\n"},
    {{0xEF, 0x34, 0x05}, serviceRecord(13, 5), "Service Recode : 13\nError Counter  : 5\n"},
    {{0xEF, 0x38, 0x05}, serviceRecord(14, 5), "Service Recode : 14\nMessage        : 5\n"},
    {{0xEF, 0x3C, 0x05}, serviceRecord(15, 5), "Service Recode : 15\nMessage        : 5\n"},
    {{0xEF, 0x40, 0x05}, serviceRecord(16, 5), "Service Recode : 16\nMessage        : 5\n"},
    {{0xEF, 0xFF, 0xFF}, serviceRecord(63, 1023), "Service Recode : 63\nError Counter  : 1023\n"},
};

TEST(Decoder, EveryRecordKindSetsItsFieldsAndInfoShowsThem) {
  VerbosityScope quiet(VerbosityLevel::kProgress);
  for (const RecordCase& c : kRecordCases) {
    Decoder d;
    StdoutCapture out;
    // Each defined kind returns 0 and prints nothing at the progress level; printing happens only
    // through info.
    EXPECT_EQ(decodeBytes(d, c.bytes[0], c.bytes[1], c.bytes[2]), 0);
    const std::string where =
        ::testing::PrintToString(std::array<int, 3>{c.bytes[0], c.bytes[1], c.bytes[2]});
    EXPECT_EQ(out.text(), "") << where;
    EXPECT_EQ(fieldsOf(d), c.expected.fields()) << where;
    EXPECT_EQ(infoOf(d), std::string(kInfoHead) + c.kindLines + "\n") << where;
  }
}

TEST(Decoder, InfoOfANewOrClearedDecoderShowsAZeroHit) {
  const std::string zeroHit =
      std::string(kInfoHead) + "Column     : 0\nRow        : 0\nToT top    : 0\nToT bot    : 0\n\n";
  Decoder d;
  // A new decoder has header 0, which is not 29, so info falls into the hit layout and prints four
  // zero lines.
  EXPECT_EQ(fieldsOf(d), Fields{});
  EXPECT_EQ(infoOf(d), zeroHit);

  // The chip ID is set by hand before the service record so that the check after clear shows clear
  // resets it as well.
  d.mChipID = 3;
  decodeBytes(d, 0xEF, 0x47, 0xFF);
  d.clear();
  EXPECT_EQ(fieldsOf(d), Fields{});
  EXPECT_EQ(infoOf(d), zeroHit);
}

TEST(Decoder, FieldsOfOtherKindsPersistAcrossRecords) {
  VerbosityScope quiet(VerbosityLevel::kProgress);
  Decoder d;
  decodeBytes(d, 0xF1, 0x01, 0x4F);  // hit
  decodeBytes(d, 0xEC, 0x00, 0x01);  // value
  EXPECT_EQ(d.mColumn, 120);
  EXPECT_EQ(d.mRow, 257);
  EXPECT_EQ(d.mToTTop, 4);
  EXPECT_EQ(d.mToTBottom, 15);
  EXPECT_EQ(d.mValue, 1);
  EXPECT_EQ(infoOf(d), std::string(kInfoHead) + "Value      : 1\n\n");

  // A later hit record keeps the value and the non-hit type of before.
  decodeBytes(d, 0x00, 0x01, 0x23);
  // A hit record sets only the header and the hit fields, so the type 4 and value 1 from the value
  // record stay.
  EXPECT_EQ(d.mRecordHeader, 0);
  EXPECT_EQ(d.mRecordType, 4);
  EXPECT_EQ(d.mValue, 1);
  EXPECT_EQ(d.mColumn, 0);
  EXPECT_EQ(d.mRow, 1);
  EXPECT_EQ(d.mToTTop, 2);
  EXPECT_EQ(d.mToTBottom, 3);
}

TEST(Decoder, UndefinedRecordTypesReportAndChangeOnlyHeaderAndType) {
  struct Case {
    unsigned char firstByte;
    unsigned int type;
  };
  const Case cases[] = {{0xE8, 0}, {0xEB, 3}, {0xED, 5}, {0xEE, 6}};
  VerbosityScope defaultLevel(VerbosityLevel::kProgress);
  for (const Case& c : cases) {
    Decoder d;
    decodeBytes(d, 0xF1, 0x01, 0x4F);
    decodeBytes(d, 0xEF, 0x47, 0xFF);
    Fields expected = fieldsOf(d);
    // Starting from the fields left by a hit and a service record, an undefined type may change
    // only the header and type slots.
    expected[1] = 29;
    expected[2] = c.type;

    StdoutCapture out;
    EXPECT_EQ(decodeBytes(d, c.firstByte, 0xFF, 0xFF), 0);
    // The report is one line naming the type, printed at the progress level.
    EXPECT_EQ(out.text(), "<<< Decode Error! >>> field2 = " + std::to_string(c.type) +
                              " : This Recode Word is not defined.\n");
    EXPECT_EQ(fieldsOf(d), expected) << "type " << c.type;
    // For these types info prints the heading and chip ID, then only the closing empty line.
    EXPECT_EQ(infoOf(d), std::string(kInfoHead) + "\n") << "type " << c.type;
  }
}

TEST(Decoder, UndefinedRecordErrorIsGatedAtLevel200) {
  struct Case {
    int verbosity;
    bool printed;
  };
  // Level 200 prints the report while 199 and 0 do not; header and type are set either way.
  for (const Case& c : {Case{200, true}, Case{199, false}, Case{0, false}}) {
    VerbosityScope level(c.verbosity);
    Decoder d;
    StdoutCapture out;
    decodeBytes(d, 0xE8, 0x00, 0x00);
    EXPECT_EQ(out.text().find("<<< Decode Error! >>> field2 = 0") != std::string::npos, c.printed)
        << "verbosity " << c.verbosity << ": " << out.text();
    EXPECT_EQ(d.mRecordHeader, 29);
    EXPECT_EQ(d.mRecordType, 0);
  }
}

TEST(Decoder, TraceAtLevel600ShowsTheRecordBitsThenInfo) {
  {
    VerbosityScope level(VerbosityLevel::kTrace);
    Decoder d;
    StdoutCapture out;
    decodeBytes(d, 0xE9, 0x0F, 0x03);
    // At the trace level the record's 24 bits come first, most significant first, then the info
    // block.
    EXPECT_EQ(out.text(), "bs_data = 111010010000111100000011\n" + std::string(kInfoHead) +
                              "Trigger ID : 15\nBC ID      : 3\n\n");
  }
  {
    VerbosityScope level(VerbosityLevel::kTrace);
    Decoder d;
    StdoutCapture out;
    // For an undefined type the bit line comes first, then the error report, then the empty info
    // block.
    decodeBytes(d, 0xEE, 0x00, 0x80);
    EXPECT_EQ(out.text(),
              "bs_data = 111011100000000010000000\n"
              "<<< Decode Error! >>> field2 = 6 : This Recode Word is not defined.\n" +
                  std::string(kInfoHead) + "\n");
  }
  {
    // One level below trace prints nothing at all, neither the bits nor info.
    VerbosityScope level(VerbosityLevel::kTrace - 1);
    Decoder d;
    StdoutCapture out;
    decodeBytes(d, 0xE9, 0x0F, 0x03);
    EXPECT_EQ(out.text(), "");
  }
}

// The decoder's fields must be exactly what the bit-set form of subbits
// gives on the 24-bit record, for every first byte (every header and type)
// and a spread of lower bytes.
TEST(Decoder, FieldsMatchTheBitsetFormOfSubbits) {
  VerbosityScope quiet(0);
  // subbits takes inclusive bit positions hi down to lo, so (23, 19) is five bits and (15, 15) is
  // one.
  const auto bitsOf = [](const std::bitset<24>& word, unsigned int hi, unsigned int lo) {
    return static_cast<unsigned int>(subbits(word, hi, lo).to_ulong());
  };
  const unsigned char lowBytes[] = {0x00, 0x01, 0x0F, 0x55, 0x80, 0xAA, 0xC3, 0xF0, 0xFE, 0xFF};
  // Every first byte covers every header and type; with ten values each for the two lower bytes
  // that makes 25600 records.
  for (unsigned int first = 0; first < 256; ++first) {
    for (unsigned char second : lowBytes) {
      for (unsigned char third : lowBytes) {
        const std::bitset<24> word(first << 16 | unsigned{second} << 8 | third);
        Expected e;
        e.header = bitsOf(word, 23, 19);
        if (e.header == 29) {
          e.type = bitsOf(word, 18, 16);
          // Bits 15-12 of a data header are left out, so they must not reach any field.
          if (e.type == 1) e.triggerID = bitsOf(word, 11, 8), e.bcID = bitsOf(word, 7, 0);
          if (e.type == 2) e.regType = bitsOf(word, 15, 15), e.address = bitsOf(word, 14, 0);
          if (e.type == 4) e.value = bitsOf(word, 15, 0);
          if (e.type == 7) e.serviceCode = bitsOf(word, 15, 10), e.serviceData = bitsOf(word, 9, 0);
        } else {
          // Every header other than 29 decodes as a hit, including headers below 29 and the values
          // 30 and 31.
          e.column = bitsOf(word, 23, 17), e.row = bitsOf(word, 16, 8);
          e.totTop = bitsOf(word, 7, 4), e.totBottom = bitsOf(word, 3, 0);
        }
        Decoder d;
        decodeBytes(d, static_cast<unsigned char>(first), second, third);
        ASSERT_EQ(fieldsOf(d), e.fields()) << "record " << word;
      }
    }
  }
}

}  // namespace
