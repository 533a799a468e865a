#include "daq/Decoder.h"

#include <bitset>
#include <iostream>

#include "comm/GlobalConfig.h"

namespace {

constexpr int kErrorLevel = 200;
constexpr int kTraceLevel = 600;

constexpr unsigned int kNonHitHeader = 29;  // bits 23-19 = 11101
constexpr unsigned int kDataHeader = 1;
constexpr unsigned int kAddressRecord = 2;
constexpr unsigned int kValueRecord = 4;
constexpr unsigned int kServiceRecord = 7;

// Inclusive bit field hi..lo of the record word, moved down to bit 0. This is
// what subbits() on a 24-bit set computes for every field the decoder takes
// (all narrower than 24 bits), done on a plain integer: decoding sits on the
// read-out's hot path.
constexpr uint16_t field(unsigned int word, unsigned int hi, unsigned int lo) {
  return static_cast<uint16_t>((word >> lo) & ((1u << (hi - lo + 1)) - 1u));
}

// Each byte taken as 0..255 whatever the signedness of char.
unsigned int recordWord(char const* data) {
  const auto byte = [data](int i) { return static_cast<unsigned int>(static_cast<unsigned char>(data[i])); };
  return byte(0) << 16 | byte(1) << 8 | byte(2);
}

bool isMessageCode(uint16_t serviceCode) { return serviceCode >= 14 && serviceCode <= 16; }

// What GlobalConfig::get() gives, without a call into the other library once
// the instance exists: the decoder runs once per record.
int currentVerbosity() {
  const GlobalConfig* config = GlobalConfig::sConfig;
  return (config != nullptr ? config : GlobalConfig::get())->mVerbosity;
}

// The printing paths are kept out of line so that the decoding path stays
// small at the usual levels, where nothing is printed.
[[gnu::noinline, gnu::cold]] void traceRecordWord(unsigned int word) {
  std::cout << "bs_data = " << std::bitset<24>(word) << std::endl;
}

[[gnu::noinline, gnu::cold]] void reportUndefinedType(unsigned int type) {
  std::cout << "<<< Decode Error! >>> field2 = " << type << " : This Recode Word is not defined."
            << std::endl;
}

void decodeNonHit(Decoder& d, unsigned int word, int verbosity) {
  d.mRecordType = field(word, 18, 16);
  switch (d.mRecordType) {
    case kDataHeader:
      d.mTriggerID = field(word, 11, 8);
      d.mBCID = field(word, 7, 0);
      break;
    case kAddressRecord:
      d.mRegType = field(word, 15, 15);
      d.mAddress = field(word, 14, 0);
      break;
    case kValueRecord:
      d.mValue = field(word, 15, 0);
      break;
    case kServiceRecord:
      d.mServiceCode = field(word, 15, 10);
      d.mServiceData = field(word, 9, 0);
      break;
    default:
      if (verbosity >= kErrorLevel) reportUndefinedType(d.mRecordType);
      break;
  }
}

void decodeHit(Decoder& d, unsigned int word) {
  d.mColumn = field(word, 23, 17);
  d.mRow = field(word, 16, 8);
  d.mToTTop = field(word, 7, 4);
  d.mToTBottom = field(word, 3, 0);
}

}  // namespace

Decoder::Decoder() { clear(); }

Decoder::~Decoder() = default;

void Decoder::clear() {
  mChipID = 0;
  mRecordHeader = 0;
  mRecordType = 0;
  mTriggerID = 0;
  mBCID = 0;
  mColumn = 0;
  mRow = 0;
  mToTTop = 0;
  mToTBottom = 0;
  mRegType = 0;
  mAddress = 0;
  mValue = 0;
  mServiceCode = 0;
  mServiceData = 0;
}

int Decoder::decode(char const* data) {
  const int verbosity = currentVerbosity();
  const unsigned int word = recordWord(data);
  if (verbosity >= kTraceLevel) traceRecordWord(word);

  mRecordHeader = field(word, 23, 19);
  if (mRecordHeader == kNonHitHeader) {
    decodeNonHit(*this, word, verbosity);
  } else {
    decodeHit(*this, word);
  }

  if (verbosity >= kTraceLevel) info(std::cout);
  return 0;
}

void Decoder::info(std::ostream& os) const {
  os << "----- Decoder Information -----" << std::endl;
  os << "Chip ID    : " << mChipID << std::endl;
  if (mRecordHeader != kNonHitHeader) {
    os << "Column     : " << mColumn << std::endl;
    os << "Row        : " << mRow << std::endl;
    os << "ToT top    : " << mToTTop << std::endl;
    os << "ToT bot    : " << mToTBottom << std::endl;
  } else if (mRecordType == kDataHeader) {
    os << "Trigger ID : " << mTriggerID << std::endl;
    os << "BC ID      : " << mBCID << std::endl;
  } else if (mRecordType == kAddressRecord) {
    os << "Reg Type   : " << mRegType << std::endl;
    os << "Address    : " << mAddress << std::endl;
  } else if (mRecordType == kValueRecord) {
    os << "Value      : " << mValue << std::endl;
  } else if (mRecordType == kServiceRecord) {
    os << "Service Recode : " << mServiceCode << std::endl;
    os << (isMessageCode(mServiceCode) ? "Message        : " : "Error Counter  : ") << mServiceData
       << std::endl;
  }
  os << std::endl;
}
