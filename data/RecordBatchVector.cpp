// The data path on the vector units. Highway compiles this file once per
// instruction set and picks the best one the CPU offers at run time.
//
// One group is as many records as a vector has 32-bit lanes (4, 8 or 16).
// Per group: the records' bytes are spread to one record per lane; the
// data headers' fields are compressed into the events; the other non-hit
// records are compressed into a small list counted afterwards (they are a
// few percent); and each record's two pixels become two 64-bit hit lanes,
// compressed by whether their ToT code is a hit. The lane orders are chosen
// so that hits come out in record order, top pixel first, as the portable
// path writes them.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "data/RecordBatchVector.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
// clang-format off
#include "hwy/highway.h"
// clang-format on

#include <algorithm>

#include "data/RecordFields.h"

HWY_BEFORE_NAMESPACE();
namespace fei4::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR

// One lane gains nothing over the portable path.
std::size_t DecodeGroups(const std::uint8_t*, std::size_t, HitSink&) { return 0; }

#else

// Non-hit records other than data headers per chunk; counted after each.
constexpr std::size_t kChunkRecords = 1024;
constexpr std::size_t kMaxLanes = 16;

struct Tables {
  alignas(64) std::uint32_t dwordOfLane[kMaxLanes];   // block k takes bytes 12k .. 12k+15
  alignas(64) std::uint8_t byteOfLane[4 * kMaxLanes];  // big-endian 3 bytes -> one lane
  alignas(64) std::uint32_t prefix[kMaxLanes];         // lanes 0..l as bits
  alignas(64) std::uint32_t recordOfHitLane[2][kMaxLanes];
  alignas(64) std::uint32_t pixelOfHitLane[kMaxLanes];  // 0 top, 1 bottom
  alignas(64) std::uint32_t totShift[kMaxLanes];        // ToT code to bits 27-24

  explicit Tables(std::size_t lanes) {
    for (std::size_t l = 0; l < kMaxLanes; ++l) {
      dwordOfLane[l] = static_cast<std::uint32_t>(3 * (l / 4) + l % 4);
      for (std::size_t b = 0; b < 4; ++b) {
        // Lane j of a block: bytes 3j+2, 3j+1, 3j (least significant first), then 0.
        const std::size_t j = l % 4;
        byteOfLane[4 * l + b] = b < 3 ? static_cast<std::uint8_t>(3 * j + 2 - b) : std::uint8_t{0x80};
      }
      prefix[l] = static_cast<std::uint32_t>((2ull << l) - 1);
      // Hit lane l = 4k + j: after interleaving with the events, lanes 4k
      // and 4k+1 become the lower half's hits 2k, 2k+1 and lanes 4k+2, 4k+3
      // the upper half's hits lanes/2 + 2k, +1.
      const std::size_t k = l / 4, j = l % 4;
      const std::size_t hit = j < 2 ? 2 * k + j : lanes / 2 + 2 * k + (j - 2);
      for (std::size_t half = 0; half < 2; ++half) {
        recordOfHitLane[half][l] = static_cast<std::uint32_t>(half * lanes / 2 + hit / 2);
      }
      pixelOfHitLane[l] = static_cast<std::uint32_t>(hit % 2);
      totShift[l] = hit % 2 == 0 ? 20 : 24;
    }
  }
};

std::size_t DecodeGroups(const std::uint8_t* bytes, std::size_t records, HitSink& sink) {
  const hn::ScalableTag<std::uint32_t> d32;
  const hn::Repartition<std::uint64_t, decltype(d32)> d64;
  const hn::Repartition<std::uint8_t, decltype(d32)> d8;
  const std::size_t lanes = hn::Lanes(d32);
  if (lanes < 4 || lanes > kMaxLanes) return 0;
  const Tables tables(lanes);

  const auto dwordOfLane = hn::SetTableIndices(d32, tables.dwordOfLane);
  const auto byteOfLane = hn::LoadU(d8, tables.byteOfLane);
  const auto prefix = hn::LoadU(d32, tables.prefix);
  const decltype(dwordOfLane) recordOfHitLane[2] = {hn::SetTableIndices(d32, tables.recordOfHitLane[0]),
                                                    hn::SetTableIndices(d32, tables.recordOfHitLane[1])};
  const auto pixelOfHitLane = hn::LoadU(d32, tables.pixelOfHitLane);
  const auto totShift = hn::LoadU(d32, tables.totShift);
  const auto nonHitHeader = hn::Set(d32, kNonHitHeader);
  const auto totField = hn::Set(d32, 0x0F000000u);
  const auto totField64 = hn::Set(d64, 0x0F000000u);

  std::uint32_t* events = reinterpret_cast<std::uint32_t*>(sink.events);
  std::uint64_t* hits = reinterpret_cast<std::uint64_t*>(sink.hits);
  std::uint32_t others[kChunkRecords + kMaxLanes];

  // Each load reads 4 bytes per lane, a third more than the group's records.
  if (3 * records < 4 * lanes) return 0;
  const std::size_t lastStart = (3 * records - 4 * lanes) / 3;
  std::size_t done = 0;
  while (done <= lastStart) {
    const std::size_t chunkLast = std::min(lastStart, done + kChunkRecords - lanes);
    std::size_t otherCount = 0;
    for (; done <= chunkLast; done += lanes) {
      const auto raw = hn::BitCast(d32, hn::LoadU(d8, bytes + 3 * done));
      const auto word =
          hn::BitCast(d32, hn::TableLookupBytesOr0(hn::BitCast(d8, hn::TableLookupLanes(raw, dwordOfLane)),
                                                   byteOfLane));
      const auto nonHit = hn::Eq(hn::ShiftRight<19>(word), nonHitHeader);
      const auto type = hn::And(hn::ShiftRight<16>(word), hn::Set(d32, 7u));
      const auto header = hn::And(nonHit, hn::Eq(type, hn::Set(d32, 1u)));
      const auto other = hn::AndNot(header, nonHit);

      // Data headers: bcid | lv1id << 16 | flag << 24, an EventHeader each.
      const auto eventFields = hn::Or(hn::And(word, hn::Set(d32, 0x3FFu)),
                                      hn::Or(hn::ShiftLeft<6>(hn::And(word, hn::Set(d32, 0x7C00u))),
                                             hn::ShiftLeft<9>(hn::And(word, hn::Set(d32, 0x8000u)))));
      hn::StoreU(hn::Compress(eventFields, header), d32, events + sink.eventCount);
      std::uint8_t headerBits[8] = {};
      hn::StoreMaskBits(d32, header, headerBits);
      const std::uint32_t headerMask = std::uint32_t{headerBits[0]} | std::uint32_t{headerBits[1]} << 8;
      // Event index of each record: the one in progress plus the headers up to it.
      const auto eventOfRecord =
          hn::Add(hn::Set(d32, static_cast<std::uint32_t>(sink.eventCount - 1)),
                  hn::PopulationCount(hn::And(hn::Set(d32, headerMask), prefix)));
      const std::size_t headers = hn::CountTrue(d32, header);
      sink.eventCount += headers;

      hn::StoreU(hn::Compress(word, other), d32, others + otherCount);
      otherCount += hn::CountTrue(d32, other);
      sink.counts->records[static_cast<std::size_t>(RecordKind::Hit)] += lanes - hn::CountTrue(d32, nonHit);
      sink.counts->records[static_cast<std::size_t>(RecordKind::DataHeader)] += headers;

      for (const auto& recordOf : recordOfHitLane) {
        const auto w = hn::TableLookupLanes(word, recordOf);
        const auto event = hn::TableLookupLanes(eventOfRecord, recordOf);
        const auto column = hn::And(hn::ShiftRight<1>(w), hn::Set(d32, 0x7F0000u));
        const auto row = hn::Add(hn::And(hn::ShiftRight<8>(w), hn::Set(d32, 0x1FFu)), pixelOfHitLane);
        // A non-hit record's pixels get the no-hit code, so one test drops both.
        const auto tot = hn::IfThenElse(hn::Eq(hn::ShiftRight<19>(w), nonHitHeader), totField,
                                        hn::And(hn::Shl(w, totShift), totField));
        const auto pixel = hn::Or(hn::Or(column, row), tot);
        const auto lower = hn::BitCast(d64, hn::InterleaveLower(d32, pixel, event));
        const auto upper = hn::BitCast(d64, hn::InterleaveUpper(d32, pixel, event));
        const auto lowerHit = hn::Ne(hn::And(lower, totField64), totField64);
        const auto upperHit = hn::Ne(hn::And(upper, totField64), totField64);
        hn::StoreU(hn::Compress(lower, lowerHit), d64, hits + sink.hitCount);
        sink.hitCount += hn::CountTrue(d64, lowerHit);
        hn::StoreU(hn::Compress(upper, upperHit), d64, hits + sink.hitCount);
        sink.hitCount += hn::CountTrue(d64, upperHit);
      }
    }
    for (std::size_t i = 0; i < otherCount; ++i) countOtherRecord(others[i], *sink.counts);
  }
  return done;
}

#endif

const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace fei4::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace fei4::detail {

HWY_EXPORT(DecodeGroups);
HWY_EXPORT(TargetName);

std::size_t decodeRecordsVector(const std::uint8_t* bytes, std::size_t records, HitSink& sink) {
  return HWY_DYNAMIC_DISPATCH(DecodeGroups)(bytes, records, sink);
}

const char* vectorTarget() { return HWY_DYNAMIC_DISPATCH(TargetName)(); }

}  // namespace fei4::detail
#endif
