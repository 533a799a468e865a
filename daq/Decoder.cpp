#include "daq/Decoder.h"

#include <bitset>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <string>

#include "comm/GlobalConfig.h"
#include "comm/LogSink.h"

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
  logLine(VerbosityLevel::kTrace, "bs_data = " + std::bitset<24>(word).to_string());
}

[[gnu::noinline, gnu::cold]] int reportUndefinedType(unsigned int type) {
  logLine(VerbosityLevel::kErrors,
          "<<< Decode Error! >>> field2 = " + std::to_string(type) + " : This Recode Word is not defined.");
  return 0;
}

int decodeHit(Decoder& d, unsigned int word) {
  d.mColumn = field(word, 23, 17);
  d.mRow = field(word, 16, 8);
  d.mToTTop = field(word, 7, 4);
  d.mToTBottom = field(word, 3, 0);
  return 0;
}

// A non-hit record's kind is unpredictable in a stream of mixed kinds, so
// its fields are written without a branch on it. Each kind writes one run
// of adjacent members; every run is written, the runs of the kinds the
// record is not into a scratch area instead of the decoder.
struct Run {
  std::size_t offset;  // of the run's first member in Decoder
};
constexpr Run kDataHeaderRun{offsetof(Decoder, mTriggerID)};
constexpr Run kAddressRun{offsetof(Decoder, mRegType)};
constexpr Run kValueRun{offsetof(Decoder, mValue)};
constexpr Run kServiceRun{offsetof(Decoder, mServiceCode)};
static_assert(offsetof(Decoder, mBCID) == offsetof(Decoder, mTriggerID) + 2 &&
                  offsetof(Decoder, mAddress) == offsetof(Decoder, mRegType) + 2 &&
                  offsetof(Decoder, mServiceData) == offsetof(Decoder, mServiceCode) + 2,
              "each record kind's members lie side by side");

// Where a run goes: the decoder when the record is of its kind, else the
// same place in the scratch area. Chosen by arithmetic on the addresses, so
// that the compiler makes no branch of it.
unsigned char* runTarget(std::uintptr_t decoder, std::uintptr_t scratch, bool mine, Run run) {
  const std::uintptr_t select = std::uintptr_t{0} - static_cast<std::uintptr_t>(mine);
  return reinterpret_cast<unsigned char*>(scratch ^ ((scratch ^ decoder) & select)) + run.offset;
}

void put(unsigned char* run, std::size_t index, uint16_t value) { std::memcpy(run + 2 * index, &value, sizeof value); }

bool isUndefinedType(unsigned int type) { return ((0x69u >> type) & 1u) != 0; }  // types 0, 3, 5, 6

// The undefined-type report is the only call on this path, a tail call.
int decodeNonHitWithoutBranches(Decoder& d, unsigned int word, bool reportUndefined) {
  const uint16_t type = field(word, 18, 16);
  d.mRecordType = type;
  unsigned char scratch[sizeof(Decoder)];
  const auto decoder = reinterpret_cast<std::uintptr_t>(&d), other = reinterpret_cast<std::uintptr_t>(scratch);
  // Every target first: a store through one of them could, for all the
  // compiler knows, change anything read after it.
  unsigned char* const dataHeaderRun = runTarget(decoder, other, type == kDataHeader, kDataHeaderRun);
  unsigned char* const addressRun = runTarget(decoder, other, type == kAddressRecord, kAddressRun);
  unsigned char* const valueRun = runTarget(decoder, other, type == kValueRecord, kValueRun);
  unsigned char* const serviceRun = runTarget(decoder, other, type == kServiceRecord, kServiceRun);
  put(dataHeaderRun, 0, field(word, 11, 8));
  put(dataHeaderRun, 1, field(word, 7, 0));
  put(addressRun, 0, field(word, 15, 15));
  put(addressRun, 1, field(word, 14, 0));
  put(valueRun, 0, field(word, 15, 0));
  put(serviceRun, 0, field(word, 15, 10));
  put(serviceRun, 1, field(word, 9, 0));
  if (__builtin_expect(isUndefinedType(type) && reportUndefined, 0)) return reportUndefinedType(type);
  return 0;
}

// Hit records are most of a stream: their path is straight; the other
// kinds, mixed unpredictably, take one path without branches.
[[gnu::always_inline]] inline int decodeWordOnePath(Decoder& d, unsigned int word, bool reportUndefined) {
  d.mRecordHeader = field(word, 23, 19);
  if (__builtin_expect(d.mRecordHeader != kNonHitHeader, 1)) return decodeHit(d, word);
  return decodeNonHitWithoutBranches(d, word, reportUndefined);
}

// Everything that needs a call: the settings' first use, tracing, and a
// sink installed by some caller, which decides for its thread.
[[gnu::noinline, gnu::cold]] int decodeWithCalls(Decoder& d, unsigned int word) {
  GlobalConfig::get();
  const bool trace = logAccepts(VerbosityLevel::kTrace);
  if (trace) traceRecordWord(word);
  decodeWordOnePath(d, word, logAccepts(VerbosityLevel::kErrors));
  if (trace) {
    std::ostringstream info;
    d.info(info);
    logText(VerbosityLevel::kTrace, info.str());
  }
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
  // The decoder runs once per record: once the settings exist and while no
  // caller has a sink of its own, the common path reads the level directly
  // and calls nothing.
  const unsigned int word = recordWord(data);
  const GlobalConfig* config = GlobalConfig::sConfig;
  if (config == nullptr || config->mVerbosity >= VerbosityLevel::kTrace || ScopedLogSink::anyInstalled())
    return decodeWithCalls(*this, word);
  return decodeWordOnePath(*this, word, config->mVerbosity >= VerbosityLevel::kErrors);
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
