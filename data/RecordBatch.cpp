/*
 * Decodes 24-bit records three ways. decodeRows() fills one zero-based row per record with the
 * fields of its kind. HitDecoder streams buffers into a caller's HitBatch: it checks capacity,
 * finishes any record cut at the previous buffer's end, decodes whole records by the chosen path
 * and saves up to two trailing bytes. The event in progress carries over in mCurrent and
 * mEventNumber. HitBuffers sizes and re-points the batch before each call. PixelHistogram counts
 * pixels straight into bins without building hits.
 */
#include "data/RecordBatch.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "data/RecordFields.h"

namespace fei4 {

static_assert(sizeof(DecodedRecord) == 24, "DecodedRecord rows are mapped by a NumPy dtype: no padding");
static_assert(sizeof(Hit) == 8 && sizeof(EventHeader) == 4, "the vector paths store hits and events whole");

namespace {

// Beyond the elements a buffer can produce, room for one whole vector store.
constexpr std::size_t kStoreSlack = 64;

// Value-initialised, so every field not of the record's kind stays 0 as the row layout promises.
DecodedRecord rowOf(std::uint32_t word) {
  DecodedRecord r{};
  r.word = word;
  r.header = static_cast<std::uint8_t>(word >> 19);
  const RecordKind kind = detail::kindOf(word);
  r.kind = static_cast<std::uint8_t>(kind);
  if (kind != RecordKind::Hit) r.record_type = static_cast<std::uint8_t>((word >> 16) & 7u);
  switch (kind) {
    case RecordKind::Hit:
      // A 24-bit word shifted right by 17 leaves exactly the 7 column bits.
      r.column = static_cast<std::uint8_t>(word >> 17);
      r.row = static_cast<std::uint16_t>((word >> 8) & 0x1FFu);
      r.tot_top = static_cast<std::uint8_t>((word >> 4) & 0xFu);
      r.tot_bottom = static_cast<std::uint8_t>(word & 0xFu);
      break;
    case RecordKind::DataHeader: {
      const EventHeader h = detail::eventHeaderOf(word);
      r.trigger_id = h.lv1id;
      r.flag = h.flag;
      r.bcid = h.bcid;
      break;
    }
    case RecordKind::Address:
      r.reg_type = static_cast<std::uint8_t>((word >> 15) & 1u);
      r.address = static_cast<std::uint16_t>(word & 0x7FFFu);
      break;
    case RecordKind::Value:
      r.value = static_cast<std::uint16_t>(word & 0xFFFFu);
      break;
    case RecordKind::Service:
      r.service_code = static_cast<std::uint8_t>((word >> 10) & 0x3Fu);
      r.service_data = static_cast<std::uint16_t>(word & 0x3FFu);
      break;
    case RecordKind::Undefined:
      break;
  }
  return r;
}

// Records a buffer of `size` bytes can complete, with up to two bytes left
// over from the buffer before.
std::size_t recordsFor(std::size_t size) { return size / kRecordBytes + 1; }

void requireRoom(std::size_t have, std::size_t need, const char* what, std::size_t size) {
  if (have < need) {
    throw std::invalid_argument(std::string("HitDecoder::decode: the ") + what + " buffer holds " +
                                std::to_string(have) + " entries, a buffer of " + std::to_string(size) +
                                " bytes needs " + std::to_string(need));
  }
}

}  // namespace

bool RecordCounts::operator==(const RecordCounts& other) const {
  return records == other.records && hits == other.hits && serviceCodes == other.serviceCodes;
}

std::size_t decodeRows(const std::uint8_t* bytes, std::size_t size, DecodedRecord* rows) {
  const std::size_t count = size / kRecordBytes;
  for (std::size_t i = 0; i < count; ++i) rows[i] = rowOf(detail::recordWord(bytes + kRecordBytes * i));
  return count;
}

// Each record can give two hits; each record can open at most one event beyond events[0].
std::size_t hitCapacityFor(std::size_t size) { return 2 * recordsFor(size) + kStoreSlack; }
std::size_t eventCapacityFor(std::size_t size) { return 1 + recordsFor(size) + kStoreSlack; }

// Growing may move the buffers, so the batch's pointers are refreshed on every call and older
// copies of them must not be used.
HitBatch& HitBuffers::prepare(std::size_t size) {
  mHits.reserve(hitCapacityFor(size));
  mEvents.reserve(eventCapacityFor(size));
  mBatch.hits = mHits.data();
  mBatch.hitCapacity = mHits.size();
  mBatch.events = mEvents.data();
  mBatch.eventCapacity = mEvents.size();
  return mBatch;
}

const char* vectorTargetName() { return detail::vectorTarget(); }

HitDecoder::HitDecoder(DecodePath path) : mPath(path) {}

void HitDecoder::reset() {
  mEventNumber = 0;
  mCurrent = EventHeader{};
  mPendingSize = 0;
}

void HitDecoder::decode(const std::uint8_t* bytes, std::size_t size, HitBatch& batch) {
  requireRoom(batch.hitCapacity, hitCapacityFor(size), "hit", size);
  requireRoom(batch.eventCapacity, eventCapacityFor(size), "event", size);
  batch.counts = RecordCounts{};
  // events[0] continues the event left open by the previous call, numbered by the headers seen so
  // far.
  batch.firstEvent = mEventNumber;
  batch.events[0] = mCurrent;
  // Starts at one event, because events[0] is already filled.
  detail::HitSink sink{batch.hits, 0, batch.events, 1, &batch.counts};

  // A record cut at the end of the previous buffer, completed first.
  if (mPendingSize > 0) {
    // If this buffer is too short to finish the record, all of it joins the pending bytes and the
    // record waits for the next call.
    const std::size_t take = std::min(kRecordBytes - mPendingSize, size);
    std::copy(bytes, bytes + take, mPending.begin() + static_cast<std::ptrdiff_t>(mPendingSize));
    mPendingSize += take;
    bytes += take;
    size -= take;
    if (mPendingSize == kRecordBytes) {
      detail::decodeRecord(detail::recordWord(mPending.data()), sink);
      mPendingSize = 0;
    }
  }

  const std::size_t records = size / kRecordBytes;
  // The vector path may stop short of the end; the scalar loop decodes what it left, or every
  // record on the Scalar path.
  std::size_t done = mPath == DecodePath::Vector ? detail::decodeRecordsVector(bytes, records, sink) : 0;
  for (; done < records; ++done) detail::decodeRecord(detail::recordWord(bytes + kRecordBytes * done), sink);

  // 0 to 2 trailing bytes become the start of the next call's record.
  const std::size_t rest = size - records * kRecordBytes;
  std::copy(bytes + records * kRecordBytes, bytes + size, mPending.begin() + static_cast<std::ptrdiff_t>(mPendingSize));
  mPendingSize += rest;

  batch.hitCount = sink.hitCount;
  batch.eventCount = sink.eventCount;
  batch.counts.hits = sink.hitCount;
  // Every event after events[0] was opened by a header of this buffer, so the number advances by
  // eventCount - 1.
  mEventNumber += sink.eventCount - 1;
  // The last event stays in progress and becomes the next call's events[0].
  mCurrent = batch.events[sink.eventCount - 1];
}

PixelHistogram::PixelHistogram() : mBins(kBinCount, 0) {}

void PixelHistogram::clear() {
  std::fill(mBins.begin(), mBins.end(), 0u);
  mRecords.fill(0);
}

void PixelHistogram::fill(const std::uint8_t* bytes, std::size_t size) {
  const std::size_t count = size / kRecordBytes;
  std::uint32_t* bins = mBins.data();
  std::array<std::uint64_t, 9> kinds{};
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t word = detail::recordWord(bytes + kRecordBytes * i);
    const bool hit = !detail::isNonHit(word);
    // Bin of the top pixel, e.g. column 3 row 10 lands in 3 * 513 + 10 = 1549 and the bottom pixel
    // in 1550; for non-hit records this value is unused.
    const std::uint32_t pixel = (word >> 17) * kRowBins + ((word >> 8) & 0x1FFu);
    const std::uint32_t totTop = (word >> 4) & 0xFu, totBottom = word & 0xFu;
    // Without branches: a pixel without a hit, or a non-hit record, counts
    // in the discard bin.
    ++bins[hit && totTop != detail::kNoHitCode ? pixel : kDiscardBin];
    ++bins[hit && totBottom != detail::kNoHitCode ? pixel + 1 : kDiscardBin];
    // kinds[0] counts hit records and kinds[1 + t] non-hit records by bits 18-16.
    ++kinds[hit ? 0 : 1 + ((word >> 16) & 7u)];
  }
  // kinds[1 + type] holds the non-hit records by bits 18-16.
  mRecords[static_cast<std::size_t>(RecordKind::Hit)] += kinds[0];
  for (std::uint32_t type = 0; type < 8; ++type) {
    // Each bits-18-16 value is turned into its RecordKind through detail::nonHitKind on a word
    // holding just those bits.
    mRecords[static_cast<std::size_t>(detail::nonHitKind(type << 16))] += kinds[1 + type];
  }
}

std::uint32_t PixelHistogram::occupancy(int column, int row) const {
  if (column < 1 || column > kColumns || row < 1 || row > kRows) return 0;
  return mBins[static_cast<std::size_t>(column) * kRowBins + static_cast<std::size_t>(row)];
}

std::uint64_t PixelHistogram::hits() const {
  std::uint64_t sum = 0;
  // Every bin except the discard bin holds hits, whether inside the matrix or not.
  for (std::size_t i = 0; i < kDiscardBin; ++i) sum += mBins[i];
  return sum;
}

std::uint64_t PixelHistogram::outsideMatrix() const {
  std::uint64_t inside = 0;
  for (int column = 1; column <= kColumns; ++column) {
    for (int row = 1; row <= kRows; ++row) inside += occupancy(column, row);
  }
  // What remains sits in column 0, columns above 80, row 0 or rows above 336, such as the second
  // pixel of a record for row 336.
  return hits() - inside;
}

}  // namespace fei4
