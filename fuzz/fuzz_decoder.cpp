// Any 24-bit record must decode into fields that put the record's bits back
// together, without reading past its three bytes, and print at any
// verbosity.
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>

#include "comm/GlobalConfig.h"
#include "daq/Decoder.h"
#include "fuzz/FuzzSupport.h"

using fuzzsupport::require;

namespace {

// The record's bits as rebuilt from the fields of its kind.
void checkFieldsRebuildRecord(const Decoder& d, std::uint32_t word) {
  const std::uint32_t low16 = word & 0xFFFF;
  require(d.mRecordHeader == (word >> 19), "record header is bits 23-19");
  if (d.mRecordHeader != 29) {
    const std::uint32_t hit = (std::uint32_t{d.mColumn} << 17) | (std::uint32_t{d.mRow} << 8) |
                              (std::uint32_t{d.mToTTop} << 4) | d.mToTBottom;
    require(hit == word, "hit record fields rebuild the record");
    return;
  }
  require(d.mRecordType == ((word >> 16) & 7), "record type is bits 18-16");
  switch (d.mRecordType) {
    case 1:
      require(((std::uint32_t{d.mTriggerID} << 8) | d.mBCID) == (word & 0xFFF), "data header fields");
      break;
    case 2:
      require(((std::uint32_t{d.mRegType} << 15) | d.mAddress) == low16, "address record fields");
      break;
    case 4:
      require(d.mValue == low16, "value record field");
      break;
    case 7:
      require(((std::uint32_t{d.mServiceCode} << 10) | d.mServiceData) == low16, "service record fields");
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the verbosity, so the trace paths are fuzzed too.
  GlobalConfig::get()->mVerbosity = (data[0] & 1) ? VerbosityLevel::kTrace : VerbosityLevel::kErrors;
  Decoder decoder;
  std::ostringstream sink;
  for (std::size_t at = 1; at + 3 <= size; at += 3) {
    // An exact 3-byte block, so that a read past the record is caught.
    auto record = std::make_unique<char[]>(3);
    std::memcpy(record.get(), data + at, 3);
    require(decoder.decode(record.get()) == 0, "decode returns 0");
    const std::uint32_t word =
        (std::uint32_t{data[at]} << 16) | (std::uint32_t{data[at + 1]} << 8) | data[at + 2];
    checkFieldsRebuildRecord(decoder, word);
    decoder.info(sink);
  }
  return 0;
}
