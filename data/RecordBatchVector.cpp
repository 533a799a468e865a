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

// Data headers were stored as their record words; made EventHeaders here.
void finishEvents(EventHeader* events, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    std::uint32_t word;
    std::memcpy(&word, &events[i], sizeof word);
    events[i] = eventHeaderOf(word);
  }
}

// Where one group's decoding writes. The driver keeps it in a local, so
// the counters stay in registers: in memory, each store of hits would wait
// for the previous one's count to come back from there.
struct GroupOutput {
  std::uint32_t* events;  // data headers as their record words, made EventHeaders per chunk
  std::uint64_t* hits;    // each Hit as one 64-bit word
  std::uint32_t* others;  // the chunk's other non-hit records, counted per chunk
  std::size_t eventCount;
  std::size_t hitCount;
  std::size_t otherCount;
};

// Both vector kernels: groups of `lanes` records, in chunks after which
// scalar code finishes the few non-hit records the group step listed. A
// group reads 4 bytes per lane, a third more than its records.
template <class DecodeGroup>
HWY_INLINE std::size_t DecodeInChunks(const std::uint8_t* bytes, std::size_t records, std::size_t lanes,
                                      HitSink& sink, const DecodeGroup& decodeGroup) {
  if (3 * records < 4 * lanes) return 0;
  std::uint32_t others[kChunkRecords + kMaxLanes];
  GroupOutput out{reinterpret_cast<std::uint32_t*>(sink.events), reinterpret_cast<std::uint64_t*>(sink.hits), others,
                  sink.eventCount, sink.hitCount, 0};
  std::size_t otherRecords = 0;
  const std::size_t lastStart = (3 * records - 4 * lanes) / 3;
  std::size_t done = 0;
  while (done <= lastStart) {
    const std::size_t chunkLast = std::min(lastStart, done + kChunkRecords - lanes);
    const std::size_t chunkEvents = out.eventCount;
    out.otherCount = 0;
    for (; done <= chunkLast; done += lanes) decodeGroup(bytes + 3 * done, out);
    finishEvents(sink.events, chunkEvents, out.eventCount);
    countOtherRecords(others, out.otherCount, *sink.counts);
    otherRecords += out.otherCount;
  }
  // Hit records: what is neither a data header nor another non-hit record.
  sink.counts->records[static_cast<std::size_t>(RecordKind::Hit)] +=
      done - (out.eventCount - sink.eventCount) - otherRecords;
  sink.counts->records[static_cast<std::size_t>(RecordKind::DataHeader)] += out.eventCount - sink.eventCount;
  sink.hitCount = out.hitCount;
  sink.eventCount = out.eventCount;
  return done;
}

#if FEI4_AVX512_LANES

// On AVX-512 the shuffle port is the limit: compares into masks, permutes
// and compresses all run there, the arithmetic on two ports. So the hits
// are not compressed: the pixels' hit bits of four records (eight pixels)
// index a table whose entry is the permute that gathers the hit pixels,
// each paired with its record's event index, into the 64-bit hits in
// order. One two-source permute per eight pixels does what a compare, an
// interleave of pixels with events and a compress did.
struct HitPicks {
  // index[mask]: for hit q of the mask, dword 2q picks the pixel (slot s of
  // the eight, from the pixel vector) and dword 2q + 1 its record's event
  // (record s / 2, from the event vector, indices 16 and up).
  alignas(64) std::uint32_t index[256][16];

  HitPicks() : index{} {
    for (std::uint32_t mask = 0; mask < 256; ++mask) {
      std::uint32_t q = 0;
      for (std::uint32_t slot = 0; slot < 8; ++slot) {
        if ((mask >> slot & 1u) == 0) continue;
        index[mask][2 * q] = slot;
        index[mask][2 * q + 1] = 16 + slot / 2;
        ++q;
      }
    }
  }
};

// Set bits of a lane mask, counted on 32 bits: the 16-bit count would merge
// into the register's old value.
HWY_INLINE std::size_t bitCount(std::uint32_t bits) { return static_cast<std::size_t>(__builtin_popcount(bits)); }

// The records' three bytes each, big-endian, to one record per lane.
HWY_INLINE __m512i WordsOf(const std::uint8_t* bytes) {
  const __m512i raw = _mm512_loadu_si512(bytes);
#if HWY_TARGET == HWY_AVX3_DL
  // Lane l takes bytes 3l+2, 3l+1, 3l; the fourth byte is zeroed by the mask.
  const __m512i byteOfLane = _mm512_set_epi32(
      0x002D2E2F, 0x002A2B2C, 0x00272829, 0x00242526, 0x00212223, 0x001E1F20, 0x001B1C1D, 0x0018191A,
      0x00151617, 0x00121314, 0x000F1011, 0x000C0D0E, 0x00090A0B, 0x00060708, 0x00030405, 0x00000102);
  return _mm512_maskz_permutexvar_epi8(0x7777777777777777ull, byteOfLane, raw);
#else
  // Without byte permutes across the vector: dwords to 128-bit blocks of
  // twelve bytes, then bytes within each block.
  const __m512i dwordOfLane = _mm512_set_epi32(12, 11, 10, 9, 9, 8, 7, 6, 6, 5, 4, 3, 3, 2, 1, 0);
  const __m512i byteOfLane = _mm512_set4_epi32(static_cast<int>(0x80090A0Bu), static_cast<int>(0x80060708u),
                                               static_cast<int>(0x80030405u), static_cast<int>(0x80000102u));
  return _mm512_shuffle_epi8(_mm512_permutexvar_epi32(dwordOfLane, raw), byteOfLane);
#endif
}

std::size_t DecodeGroups(const std::uint8_t* bytes, std::size_t records, HitSink& sink) {
  constexpr std::size_t lanes = 16;
  static const HitPicks picks;

  const __m512i nonHitHeader = _mm512_set1_epi32(static_cast<int>(kNonHitHeader));
  const __m512i headerBits = _mm512_set1_epi32(0xE9);
  const __m512i totNibbles = _mm512_set1_epi32(0xF0);
  const __m512i totTested = _mm512_set1_epi32(0xF0F0);
  const __m512i one = _mm512_set1_epi32(1);
#if HWY_TARGET == HWY_AVX3_DL
  // Bit offsets in the qword (two records) of a pixel's bytes: row bits
  // 7-0 from record bit 8, row bit 8 from bit 16, the column from bit 17,
  // the ToT code from bit 4 (top pixel) or 0 (bottom); then the same for
  // the record in the upper half.
  const __m512i topBytes = _mm512_set1_epi64(0x2431302804111008ll);
  const __m512i bottomBytes = _mm512_set1_epi64(0x2031302800111008ll);
  const __m512i pixelBits = _mm512_set1_epi32(0x0F7F01FF);
#else
  const __m512i rowBits = _mm512_set1_epi32(0x1FF);
  const __m512i columnBits = _mm512_set1_epi32(0x7F0000);
  const __m512i totField = _mm512_set1_epi32(0x0F000000);
#endif
  const __m512i prefix = _mm512_set_epi32(0xFFFF, 0x7FFF, 0x3FFF, 0x1FFF, 0xFFF, 0x7FF, 0x3FF, 0x1FF, 0xFF, 0x7F,
                                          0x3F, 0x1F, 0xF, 0x7, 0x3, 0x1);
  // Top and bottom pixels of records 0-7 (8-15) interleaved, in record order.
  const __m512i pairsLow = _mm512_set_epi32(23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
  const __m512i pairsHigh = _mm512_set_epi32(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8);
  // Where the eight pixels of records 4v..4v+3 lie: slot 8 (v % 2) on of
  // the pixel vector of their half; events of record 4v on.
  const __m512i offsetOf[4] = {_mm512_set1_epi64(0), _mm512_set1_epi64(std::int64_t{4} << 32 | 8),
                               _mm512_set1_epi64(std::int64_t{8} << 32), _mm512_set1_epi64(std::int64_t{12} << 32 | 8)};

  return DecodeInChunks(bytes, records, lanes, sink, [&](const std::uint8_t* group, GroupOutput& out) HWY_ATTR {
    const __m512i word = WordsOf(group);
    const __mmask16 hitRecord = _mm512_cmpneq_epi32_mask(_mm512_srli_epi32(word, 19), nonHitHeader);
    const __mmask16 header = _mm512_cmpeq_epi32_mask(_mm512_srli_epi32(word, 16), headerBits);
    const __mmask16 other = _knot_mask16(_kor_mask16(hitRecord, header));

    _mm512_storeu_si512(out.events + out.eventCount, _mm512_maskz_compress_epi32(header, word));
    _mm512_storeu_si512(out.others + out.otherCount, _mm512_maskz_compress_epi32(other, word));
    out.otherCount += bitCount(other);
    // Event index of each record: the one in progress plus the headers up to it.
    const __m512i eventOfRecord =
        _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(out.eventCount - 1)),
                         hn::PopulationCount(hn::Vec512<std::uint32_t>{
                                                 _mm512_and_si512(_mm512_set1_epi32(header), prefix)})
                             .raw);
    out.eventCount += bitCount(header);

    // Pixels as hits store them: row | column << 16 | ToT << 24.
#if HWY_TARGET == HWY_AVX3_DL
    // Each byte of a pixel picked from the record's bits in one step, the
    // bits beyond each field then cleared: fewer steps than shifting.
    const __m512i top = _mm512_and_si512(_mm512_multishift_epi64_epi8(topBytes, word), pixelBits);
    const __m512i bottom =
        _mm512_add_epi32(_mm512_and_si512(_mm512_multishift_epi64_epi8(bottomBytes, word), pixelBits), one);
#else
    const __m512i place = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi32(word, 1), columnBits),
                                          _mm512_and_si512(_mm512_srli_epi32(word, 8), rowBits));
    const __m512i top = _mm512_or_si512(place, _mm512_and_si512(_mm512_slli_epi32(word, 20), totField));
    const __m512i bottom =
        _mm512_or_si512(_mm512_add_epi32(place, one), _mm512_and_si512(_mm512_slli_epi32(word, 24), totField));
#endif
    const __m512i pixelsLow = _mm512_permutex2var_epi32(top, pairsLow, bottom);
    const __m512i pixelsHigh = _mm512_permutex2var_epi32(top, pairsHigh, bottom);

    // Hit bits in record order (bit 2r top, 2r + 1 bottom pixel of record
    // r): the ToT codes, inverted, to the high nibbles of bytes 0 and 1,
    // tested for a zero bit; non-hit records zeroed first.
    const __m512i inverted =
        _mm512_maskz_ternarylogic_epi32(hitRecord, word, _mm512_slli_epi32(word, 12), totNibbles, 0x1B);
    const std::uint64_t nibbleHits = _mm512_test_epi8_mask(inverted, totTested);
    const std::uint32_t pixelHits = static_cast<std::uint32_t>(_pext_u64(nibbleHits, 0x3333333333333333ull));

    // Written out four times rather than looped: the compiler keeps the
    // pixel vectors and offsets in registers.
    const auto storeHits = [&](std::uint32_t mask, __m512i pixels, __m512i offset) HWY_ATTR {
      const __m512i index = _mm512_add_epi32(_mm512_load_si512(picks.index[mask]), offset);
      _mm512_storeu_si512(out.hits + out.hitCount, _mm512_permutex2var_epi32(pixels, index, eventOfRecord));
      out.hitCount += bitCount(mask);
    };
    storeHits(pixelHits & 0xFFu, pixelsLow, offsetOf[0]);
    storeHits(pixelHits >> 8 & 0xFFu, pixelsLow, offsetOf[1]);
    storeHits(pixelHits >> 16 & 0xFFu, pixelsHigh, offsetOf[2]);
    storeHits(pixelHits >> 24, pixelsHigh, offsetOf[3]);
  });
}

#else

struct Tables {
  alignas(64) std::uint32_t dwordOfLane[kMaxLanes];   // block k takes bytes 12k .. 12k+15
  alignas(64) std::uint8_t byteOfLane[4 * kMaxLanes];  // big-endian 3 bytes -> one lane
  alignas(64) std::uint32_t prefix[kMaxLanes];         // lanes 0..l as bits
  alignas(64) std::uint32_t recordOfHitLane[2][kMaxLanes];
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
      }
      secondPixel[l] = hit % 2 == 0 ? 0u : ~0u;
    }
  }
};

// The pixels of the hit lanes of one half: lane l takes the first or the
// second pixel of its record.
template <class D, class V>
HWY_INLINE V PixelsOfHalf(D d, V first, V second, const Tables& tables, std::size_t half) {
  const auto records = hn::SetTableIndices(d, tables.recordOfHitLane[half]);
  const auto isSecond = hn::MaskFromVec(hn::LoadU(d, tables.secondPixel));
  return hn::IfThenElse(isSecond, hn::TableLookupLanes(second, records), hn::TableLookupLanes(first, records));
}

template <class D, class M>
HWY_INLINE std::uint32_t BitsOf(D d, M mask) {
  std::uint8_t bits[8] = {};
  hn::StoreMaskBits(d, mask, bits);
  return std::uint32_t{bits[0]} | std::uint32_t{bits[1]} << 8;
}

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
  const auto totField = hn::Set(d32, 0x0F000000u);
  const auto totField64 = hn::Set(d64, 0x0F000000u);

  return DecodeInChunks(bytes, records, lanes, sink, [&](const std::uint8_t* group, GroupOutput& out) HWY_ATTR {
    const auto raw = hn::BitCast(d32, hn::LoadU(d8, group));
    const auto word =
        hn::BitCast(d32, hn::TableLookupBytesOr0(hn::BitCast(d8, hn::TableLookupLanes(raw, dwordOfLane)),
                                                 byteOfLane));
    const auto nonHit = hn::Eq(hn::ShiftRight<19>(word), hn::Set(d32, kNonHitHeader));
    const auto header = hn::Eq(hn::ShiftRight<16>(word), hn::Set(d32, 0xE9u));
    const auto other = hn::AndNot(header, nonHit);

    hn::StoreU(hn::Compress(word, header), d32, out.events + out.eventCount);
    hn::StoreU(hn::Compress(word, other), d32, out.others + out.otherCount);
    out.otherCount += hn::CountTrue(d32, other);
    // Event index of each record: the one in progress plus the headers up to it.
    const auto eventOfRecord =
        hn::Add(hn::Set(d32, static_cast<std::uint32_t>(out.eventCount - 1)),
                hn::PopulationCount(hn::And(hn::Set(d32, BitsOf(d32, header)), prefix)));
    out.eventCount += hn::CountTrue(d32, header);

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
      hn::StoreU(hn::Compress(lower, lowerHit), d64, out.hits + out.hitCount);
      out.hitCount += hn::CountTrue(d64, lowerHit);
      hn::StoreU(hn::Compress(upper, upperHit), d64, out.hits + out.hitCount);
      out.hitCount += hn::CountTrue(d64, upperHit);
    };
    storeHalf(0);
    storeHalf(1);
  });
}

#endif  // FEI4_AVX512_LANES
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
