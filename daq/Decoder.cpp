#include "daq/Decoder.h"

#include <bitset>
#include <iostream>

#include "comm/GlobalConfig.h"

namespace {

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

// The printing paths are kept out of line so that the decoding path stays
// small at the usual levels, where nothing is printed.
[[gnu::noinline, gnu::cold]] void traceRecordWord(unsigned int word) {
  std::cout << "bs_data = " << std::bitset<24>(word) << std::endl;
}

[[gnu::noinline, gnu::cold]] int reportUndefinedType(unsigned int type) {
  std::cout << "<<< Decode Error! >>> field2 = " << type << " : This Recode Word is not defined."
            << std::endl;
  return 0;
}

// The undefined-type report is the only call on the decoding path, and it
// is a tail call: the common path needs no stack frame.
int decodeNonHit(Decoder& d, unsigned int word, int verbosity) {
  d.mRecordType = field(word, 18, 16);
  switch (d.mRecordType) {
    case kDataHeader:
      d.mTriggerID = field(word, 11, 8);
      d.mBCID = field(word, 7, 0);
      return 0;
    case kAddressRecord:
      d.mRegType = field(word, 15, 15);
      d.mAddress = field(word, 14, 0);
      return 0;
    case kValueRecord:
      d.mValue = field(word, 15, 0);
      return 0;
    case kServiceRecord:
      d.mServiceCode = field(word, 15, 10);
      d.mServiceData = field(word, 9, 0);
      return 0;
    default:
      return verbosity >= VerbosityLevel::kErrors ? reportUndefinedType(d.mRecordType) : 0;
  }
}

int decodeHit(Decoder& d, unsigned int word) {
  d.mColumn = field(word, 23, 17);
  d.mRow = field(word, 16, 8);
  d.mToTTop = field(word, 7, 4);
  d.mToTBottom = field(word, 3, 0);
  return 0;
}

[[gnu::always_inline]] inline int decodeWord(Decoder& d, unsigned int word, int verbosity) {
  d.mRecordHeader = field(word, 23, 19);
  return d.mRecordHeader == kNonHitHeader ? decodeNonHit(d, word, verbosity) : decodeHit(d, word);
}

// Everything that needs a call: the settings' first use and tracing.
[[gnu::noinline, gnu::cold]] int decodeWithCalls(Decoder& d, unsigned int word) {
  const int verbosity = GlobalConfig::get()->mVerbosity;
  if (verbosity >= VerbosityLevel::kTrace) traceRecordWord(word);
  decodeWord(d, word, verbosity);
  if (verbosity >= VerbosityLevel::kTrace) d.info(std::cout);
  return 0;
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
  // The decoder runs once per record: once the settings exist, the common
  // path reads the level directly and calls nothing.
  const unsigned int word = recordWord(data);
  const GlobalConfig* config = GlobalConfig::sConfig;
  if (config == nullptr || config->mVerbosity >= VerbosityLevel::kTrace) return decodeWithCalls(*this, word);
  return decodeWord(*this, word, config->mVerbosity);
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
