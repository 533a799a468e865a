#ifndef DATA_RECORDFIELDS_H
#define DATA_RECORDFIELDS_H

// Internal to the batch decoder: the record layout and the per-record steps
// that the portable path runs for every record and the vector paths run for
// what they leave over, so that all paths share one definition.

#include <array>
#include <cstddef>
#include <cstdint>

#include "data/RecordBatch.h"

namespace fei4::detail {

constexpr std::uint32_t kNonHitHeader = 29;  // bits 23-19 = 11101
constexpr std::uint32_t kNoHitCode = 15;     // ToT code of a pixel without a hit

inline std::uint32_t recordWord(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
}

inline bool isNonHit(std::uint32_t word) { return (word >> 19) == kNonHitHeader; }

// Kind of a record whose bits 23-19 are 29, by bits 18-16.
inline RecordKind nonHitKind(std::uint32_t word) {
  switch ((word >> 16) & 7u) {
    case 1: return RecordKind::DataHeader;
    case 2: return RecordKind::Address;
    case 4: return RecordKind::Value;
    case 7: return RecordKind::Service;
    default: return RecordKind::Undefined;
  }
}

inline RecordKind kindOf(std::uint32_t word) { return isNonHit(word) ? nonHitKind(word) : RecordKind::Hit; }

inline EventHeader eventHeaderOf(std::uint32_t word) {
  return EventHeader{static_cast<std::uint16_t>(word & 0x3FFu), static_cast<std::uint8_t>((word >> 10) & 0x1Fu),
                     static_cast<std::uint8_t>((word >> 15) & 1u)};
}

inline void countRecord(RecordCounts& counts, RecordKind kind) { ++counts.records[static_cast<std::size_t>(kind)]; }

// Where the data path writes. events[eventCount - 1] is the event in
// progress; hits refer to it by that index.
struct HitSink {
  Hit* hits;
  std::size_t hitCount;
  EventHeader* events;
  std::size_t eventCount;
  RecordCounts* counts;

  void addHit(std::uint32_t row, std::uint32_t column, std::uint32_t tot) {
    hits[hitCount++] = Hit{static_cast<std::uint16_t>(row), static_cast<std::uint8_t>(column),
                           static_cast<std::uint8_t>(tot), static_cast<std::uint32_t>(eventCount - 1)};
  }
};

// A non-hit record other than a data header: counted, service records also
// by code.
inline void countOtherRecord(std::uint32_t word, RecordCounts& counts) {
  const RecordKind kind = nonHitKind(word);
  countRecord(counts, kind);
  if (kind == RecordKind::Service) ++counts.serviceCodes[(word >> 10) & 0x3Fu];
}

// The vector paths' list of those records, counted without a branch on
// the kind: in a mixed stream no predictor guesses it.
inline void countOtherRecords(const std::uint32_t* words, std::size_t count, RecordCounts& counts) {
  std::array<std::uint64_t, 8> byType{};          // by bits 18-16
  std::array<std::uint64_t, 65> byServiceCode{};  // the last: not a service record
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t type = (words[i] >> 16) & 7u;
    ++byType[type];
    ++byServiceCode[type == 7 ? (words[i] >> 10) & 0x3Fu : 64u];
  }
  for (std::uint32_t type = 0; type < 8; ++type) {
    counts.records[static_cast<std::size_t>(nonHitKind(type << 16))] += byType[type];
  }
  for (std::size_t code = 0; code < 64; ++code) counts.serviceCodes[code] += byServiceCode[code];
}

// The reference: one record at a time.
inline void decodeRecord(std::uint32_t word, HitSink& sink) {
  if (!isNonHit(word)) {
    countRecord(*sink.counts, RecordKind::Hit);
    const std::uint32_t column = word >> 17, row = (word >> 8) & 0x1FFu;
    const std::uint32_t totTop = (word >> 4) & 0xFu, totBottom = word & 0xFu;
    if (totTop != kNoHitCode) sink.addHit(row, column, totTop);
    if (totBottom != kNoHitCode) sink.addHit(row + 1, column, totBottom);
    return;
  }
  if (nonHitKind(word) == RecordKind::DataHeader) {
    countRecord(*sink.counts, RecordKind::DataHeader);
    sink.events[sink.eventCount++] = eventHeaderOf(word);
    return;
  }
  countOtherRecord(word, *sink.counts);
}

// The vector path for the CPU, through Highway's dispatch: decodes the
// first records of bytes[0, 3 * records) and returns how many it did; the
// rest is left to decodeRecord. It may store up to 64 elements beyond the
// hits and events it adds.
std::size_t decodeRecordsVector(const std::uint8_t* bytes, std::size_t records, HitSink& sink);
const char* vectorTarget();

}  // namespace fei4::detail

#endif
