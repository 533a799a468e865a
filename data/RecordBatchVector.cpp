// The data path on the vector units. Highway compiles this file once per
// instruction set and picks the best one the CPU offers at run time.
//
// One group is as many records as a vector has 32-bit lanes (4, 8 or 16).
// Per group: the records' bytes are spread to one record per lane; each
// record's two pixels are built in place (row | column << 16 | ToT << 24,
// the ToT code forced to 15, no hit, for non-hit records); then, per half of
// the group, the pixels are moved to hit lanes, paired with their event
// index into 64-bit hits and compressed by whether their ToT code is a hit.
// The hit lane order is chosen so that hits come out in record order, top
// pixel first, as the portable path writes them. Data headers and the other
// non-hit records (a few percent) are compressed into short lists that
// scalar code finishes after each chunk: the vector units are the limit.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "data/RecordBatchVector.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
// clang-format off
#include "hwy/highway.h"
// clang-format on

#include <algorithm>
#include <cstring>

#include "data/RecordFields.h"

HWY_BEFORE_NAMESPACE();
namespace fei4::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR

// One lane gains nothing over the portable path.
std::size_t DecodeGroups(const std::uint8_t*, std::size_t, HitSink&) { return 0; }

#else

constexpr std::size_t kChunkRecords = 1024;
constexpr std::size_t kMaxLanes = 16;

#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
#define FEI4_AVX512_LANES 1
#else
#define FEI4_AVX512_LANES 0
#endif

struct Tables {
  alignas(64) std::uint32_t dwordOfLane[kMaxLanes];   // block k takes bytes 12k .. 12k+15
  alignas(64) std::uint8_t byteOfLane[4 * kMaxLanes];  // big-endian 3 bytes -> one lane
  alignas(64) std::uint32_t prefix[kMaxLanes];         // lanes 0..l as bits
  alignas(64) std::uint32_t recordOfHitLane[2][kMaxLanes];
  alignas(64) std::uint32_t pixelOfHitLane[2][kMaxLanes];  // record + lanes for the second pixel
  alignas(64) std::uint32_t secondPixel[kMaxLanes];        // all ones for a hit lane of a second pixel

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
        const std::size_t record = half * lanes / 2 + hit / 2;
        recordOfHitLane[half][l] = static_cast<std::uint32_t>(record);
        pixelOfHitLane[half][l] = static_cast<std::uint32_t>(record + (hit % 2) * lanes);
      }
      secondPixel[l] = hit % 2 == 0 ? 0u : ~0u;
    }
  }
};

// Highway's 64-bit Compress on AVX-512 copies a 2 KiB table onto the stack
// at every call (a local constexpr array); the instruction does it in one.
template <class V, class M>
HWY_INLINE V CompressHits(V v, M mask) {
#if FEI4_AVX512_LANES
  return V{_mm512_maskz_compress_epi64(mask.raw, v.raw)};
#else
  return hn::Compress(v, mask);
#endif
}

// The pixels of the hit lanes of one half: lane l takes the first or the
// second pixel of its record. AVX-512 picks from both vectors in one step.
template <class D, class V>
HWY_INLINE V PixelsOfHalf(D d, V first, V second, const Tables& tables, std::size_t half) {
#if FEI4_AVX512_LANES
  (void)d;
  const auto index = hn::LoadU(d, tables.pixelOfHitLane[half]);
  return V{_mm512_permutex2var_epi32(first.raw, index.raw, second.raw)};
#else
  const auto records = hn::SetTableIndices(d, tables.recordOfHitLane[half]);
  const auto isSecond = hn::MaskFromVec(hn::LoadU(d, tables.secondPixel));
  return hn::IfThenElse(isSecond, hn::TableLookupLanes(second, records), hn::TableLookupLanes(first, records));
#endif
}

template <class D, class M>
HWY_INLINE std::uint32_t BitsOf(D d, M mask) {
#if FEI4_AVX512_LANES
  (void)d;
  return mask.raw;
#else
  std::uint8_t bits[8] = {};
  hn::StoreMaskBits(d, mask, bits);
  return std::uint32_t{bits[0]} | std::uint32_t{bits[1]} << 8;
#endif
}

// Data headers were stored as their record words; made EventHeaders here.
void finishEvents(EventHeader* events, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    std::uint32_t word;
    std::memcpy(&word, &events[i], sizeof word);
    events[i] = eventHeaderOf(word);
  }
}

std::size_t DecodeGroups(const std::uint8_t* bytes, std::size_t records, HitSink& sink) {
  const hn::ScalableTag<std::uint32_t> d32;
  const hn::Repartition<std::uint64_t, decltype(d32)> d64;
  const hn::Repartition<std::uint8_t, decltype(d32)> d8;
  const std::size_t lanes = hn::Lanes(d32);
  if (lanes < 4 || lanes > kMaxLanes) return 0;
  // Each load reads 4 bytes per lane, a third more than the group's records.
  if (3 * records < 4 * lanes) return 0;
  const Tables tables(lanes);

  const auto dwordOfLane = hn::SetTableIndices(d32, tables.dwordOfLane);
  const auto byteOfLane = hn::LoadU(d8, tables.byteOfLane);
  const auto prefix = hn::LoadU(d32, tables.prefix);
  const decltype(dwordOfLane) recordOfHitLane[2] = {hn::SetTableIndices(d32, tables.recordOfHitLane[0]),
                                                    hn::SetTableIndices(d32, tables.recordOfHitLane[1])};
  const auto totField = hn::Set(d32, 0x0F000000u);
  const auto totField64 = hn::Set(d64, 0x0F000000u);

  std::uint32_t* events = reinterpret_cast<std::uint32_t*>(sink.events);
  std::uint64_t* hits = reinterpret_cast<std::uint64_t*>(sink.hits);
  std::uint32_t others[kChunkRecords + kMaxLanes];
  // Counters in locals: kept in memory, each store of hits would have to
  // wait for the previous one's count to come back from there.
  std::size_t hitCount = sink.hitCount, eventCount = sink.eventCount;
  std::uint64_t hitRecords = 0;

  const std::size_t lastStart = (3 * records - 4 * lanes) / 3;
  std::size_t done = 0;
  while (done <= lastStart) {
    const std::size_t chunkLast = std::min(lastStart, done + kChunkRecords - lanes);
    const std::size_t chunkEvents = eventCount;
    std::size_t otherCount = 0;
    for (; done <= chunkLast; done += lanes) {
      const auto raw = hn::BitCast(d32, hn::LoadU(d8, bytes + 3 * done));
      const auto word =
          hn::BitCast(d32, hn::TableLookupBytesOr0(hn::BitCast(d8, hn::TableLookupLanes(raw, dwordOfLane)),
                                                   byteOfLane));
      const auto nonHit = hn::Eq(hn::ShiftRight<19>(word), hn::Set(d32, kNonHitHeader));
      const auto header = hn::Eq(hn::ShiftRight<16>(word), hn::Set(d32, 0xE9u));
      const auto other = hn::AndNot(header, nonHit);

      hn::StoreU(hn::Compress(word, header), d32, events + eventCount);
      hn::StoreU(hn::Compress(word, other), d32, others + otherCount);
      otherCount += hn::CountTrue(d32, other);
      hitRecords += lanes - hn::CountTrue(d32, nonHit);
      // Event index of each record: the one in progress plus the headers up to it.
      const auto eventOfRecord =
          hn::Add(hn::Set(d32, static_cast<std::uint32_t>(eventCount - 1)),
                  hn::PopulationCount(hn::And(hn::Set(d32, BitsOf(d32, header)), prefix)));
      eventCount += hn::CountTrue(d32, header);

      // Both pixels of every record; a non-hit record's get the no-hit code.
      const auto place = hn::Or(hn::And(hn::ShiftRight<1>(word), hn::Set(d32, 0x7F0000u)),
                                hn::And(hn::ShiftRight<8>(word), hn::Set(d32, 0x1FFu)));
      const auto noHit = hn::And(hn::VecFromMask(d32, nonHit), totField);
      const auto first = hn::Or(place, hn::Or(hn::And(hn::ShiftLeft<20>(word), totField), noHit));
      const auto second = hn::Or(hn::Add(place, hn::Set(d32, 1u)), hn::Or(hn::And(hn::ShiftLeft<24>(word), totField), noHit));

      // Written out twice rather than looped: the compiler keeps the
      // tables of both halves in registers.
      const auto storeHalf = [&](std::size_t half) HWY_ATTR {
        const auto pixel = PixelsOfHalf(d32, first, second, tables, half);
        const auto event = hn::TableLookupLanes(eventOfRecord, recordOfHitLane[half]);
        const auto lower = hn::BitCast(d64, hn::InterleaveLower(d32, pixel, event));
        const auto upper = hn::BitCast(d64, hn::InterleaveUpper(d32, pixel, event));
        const auto lowerHit = hn::Ne(hn::And(lower, totField64), totField64);
        const auto upperHit = hn::Ne(hn::And(upper, totField64), totField64);
        hn::StoreU(CompressHits(lower, lowerHit), d64, hits + hitCount);
        hitCount += hn::CountTrue(d64, lowerHit);
        hn::StoreU(CompressHits(upper, upperHit), d64, hits + hitCount);
        hitCount += hn::CountTrue(d64, upperHit);
      };
      storeHalf(0);
      storeHalf(1);
    }
    finishEvents(sink.events, chunkEvents, eventCount);
    for (std::size_t i = 0; i < otherCount; ++i) countOtherRecord(others[i], *sink.counts);
  }
  sink.counts->records[static_cast<std::size_t>(RecordKind::Hit)] += hitRecords;
  sink.counts->records[static_cast<std::size_t>(RecordKind::DataHeader)] += eventCount - sink.eventCount;
  sink.hitCount = hitCount;
  sink.eventCount = eventCount;
  return done;
}

#undef FEI4_AVX512_LANES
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
