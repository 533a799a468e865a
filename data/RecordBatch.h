#ifndef DATA_RECORDBATCH_H
#define DATA_RECORDBATCH_H

// Batch decoding of FE-I4B data records: a buffer of 24-bit records (three
// bytes each, most significant first) decoded in one call.
//
// Two outputs:
//  - decodeRows(): one DecodedRecord per record, every field of its kind, for
//    analysis and for Python (a NumPy structured dtype maps the rows as they
//    lie in memory);
//  - HitDecoder: the data path. Hits (a hit record's two pixels, each when
//    its ToT code says there is a hit), events split at data headers with
//    their LV1ID and BCID, per-kind counts and service-record codes, written
//    into caller-provided buffers. It streams: an event, and even a record,
//    may span two buffers.
//
// The data header is read in the chip's own layout: bit 15 a flag, bits
// 14-10 the LV1ID (5 bits), bits 9-0 the BCID (10 bits). The per-record
// Decoder (daq/Decoder.h), which serves register read-back, keeps its
// narrower data-header fields (trigger ID bits 11-8, BC ID bits 7-0) and is
// not changed by this. Hit, address, value and service records are split
// alike by both; so is the rule that bits 23-19 equal to 29 (first byte
// 0xE8 to 0xEF) mark a non-hit record, whatever bits 18-16 hold.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/PlacedBuffer.h"

namespace fei4 {

// The board's dense data message (data/DATA_FORMAT.md): byte 0 is 0xDA,
// byte 1 the channel (the board input of the chip, 0-7), byte 2 the
// payload's length 3k, then k records (1 to 85) of that channel in the
// order the chip sent them. 0xDA starts no record.
namespace dense {
constexpr std::uint8_t kMessageType = 0xDA;
constexpr std::size_t kHeaderBytes = 3;
constexpr std::size_t kMaxRecords = 85;
constexpr std::size_t kChannels = 8;
}  // namespace dense

enum class RecordKind : std::uint8_t { Hit = 0, DataHeader = 1, Address = 2, Value = 3, Service = 4, Undefined = 5 };
constexpr std::size_t kRecordKinds = 6;
constexpr std::size_t kRecordBytes = 3;

// One record with all fields of its kind; the fields of other kinds are 0.
// Fixed-width members without padding, in this order, 24 bytes.
struct DecodedRecord {
  std::uint32_t word;          // the 24-bit record
  std::uint8_t kind;           // RecordKind
  std::uint8_t column;         // hit: bits 23-17
  std::uint16_t row;           // hit: bits 16-8
  std::uint8_t tot_top;        // hit: bits 7-4, ToT code of (column, row)
  std::uint8_t tot_bottom;     // hit: bits 3-0, ToT code of (column, row + 1)
  std::uint8_t trigger_id;     // data header: LV1ID, bits 14-10
  std::uint8_t flag;           // data header: bit 15
  std::uint16_t bcid;          // data header: bits 9-0
  std::uint16_t address;       // address record: bits 14-0
  std::uint16_t value;         // value record: bits 15-0
  std::uint8_t reg_type;       // address record: bit 15
  std::uint8_t service_code;   // service record: bits 15-10
  std::uint16_t service_data;  // service record: bits 9-0
  std::uint8_t record_type;    // non-hit record (also undefined): bits 18-16
  std::uint8_t header;         // bits 23-19, every record
};

// Decodes size / 3 whole records into rows[0 .. size / 3); bytes after the
// last whole record are not read. Returns the number of rows written.
std::size_t decodeRows(const std::uint8_t* bytes, std::size_t size, DecodedRecord* rows);

// One pixel hit. `event` indexes the events of the same HitBatch, whose
// entry gives the event's LV1ID and BCID.
struct Hit {
  std::uint16_t row;    // 1..336 on the chip; the second pixel of a record is row + 1
  std::uint8_t column;  // 1..80 on the chip
  std::uint8_t tot;     // ToT code 0..14 (15, no hit, is never emitted)
  std::uint32_t event;  // index into HitBatch::events
};

// The fields of the data header that opened an event.
struct EventHeader {
  std::uint16_t bcid;   // bits 9-0
  std::uint8_t lv1id;   // bits 14-10
  std::uint8_t flag;    // bit 15
};

struct RecordCounts {
  std::array<std::uint64_t, kRecordKinds> records{};  // indexed by RecordKind
  std::uint64_t hits = 0;                             // pixel hits emitted
  std::array<std::uint64_t, 64> serviceCodes{};       // service records per code (bits 15-10)

  std::uint64_t of(RecordKind kind) const { return records[static_cast<std::size_t>(kind)]; }
  bool operator==(const RecordCounts& other) const;
};

// Room a HitBatch needs for `size` more bytes of a stream (a record left
// over from the previous buffer included); the vector paths store whole
// vectors, so a little room beyond the last element is needed too.
std::size_t hitCapacityFor(std::size_t size);
std::size_t eventCapacityFor(std::size_t size);

// The caller's buffers and, after HitDecoder::decode, what one buffer gave.
// events[0] is the event in progress when the buffer began (its header was
// in an earlier buffer, or, for event number 0, no header came yet);
// events[k] for k >= 1 is opened by the buffer's k-th data header.
struct HitBatch {
  Hit* hits = nullptr;
  std::size_t hitCapacity = 0;
  EventHeader* events = nullptr;
  std::size_t eventCapacity = 0;

  std::size_t hitCount = 0;
  std::size_t eventCount = 0;
  std::uint64_t firstEvent = 0;  // stream-wide number of events[0]: data headers seen before it
  RecordCounts counts;           // of the records completed in this buffer
};

// Buffers owned by the caller and reused from buffer to buffer; they grow
// only when a bigger input comes. Placed apart in the page and on huge
// pages (data/PlacedBuffer.h): the decoder's stores stream through both.
class HitBuffers {
 public:
  HitBatch& prepare(std::size_t size);
  HitBatch& batch() { return mBatch; }

 private:
  PlacedBuffer<Hit> mHits{kStaggerHits};
  PlacedBuffer<EventHeader> mEvents{kStaggerEvents};
  HitBatch mBatch;
};

enum class DecodePath : std::uint8_t {
  Scalar,  // portable C++, record by record
  Vector,  // vector units, chosen at run time by what the CPU offers
};

// Name of the vector target the Vector path runs on this CPU ("AVX3", ...).
const char* vectorTargetName();

// The data path, streaming: state (the event in progress, a record cut at a
// buffer's end) carries from one decode() to the next.
class HitDecoder {
 public:
  explicit HitDecoder(DecodePath path = DecodePath::Vector);

  // Decodes the records in bytes[0, size) after any bytes left from the
  // previous call. Throws std::invalid_argument when the batch's buffers
  // are smaller than hitCapacityFor(size) / eventCapacityFor(size).
  void decode(const std::uint8_t* bytes, std::size_t size, HitBatch& batch);
  // Back to the start of a stream.
  void reset();

  std::uint64_t eventNumber() const { return mEventNumber; }
  std::size_t pendingBytes() const { return mPendingSize; }

 private:
  DecodePath mPath;
  std::uint64_t mEventNumber = 0;
  EventHeader mCurrent{};
  std::array<std::uint8_t, kRecordBytes> mPending{};
  std::size_t mPendingSize = 0;
};

// The cheapest consumer: decodes records straight into per-pixel occupancy
// and counts, without a list of hits.
class PixelHistogram {
 public:
  static constexpr int kColumns = 80;
  static constexpr int kRows = 336;

  PixelHistogram();
  // Whole records of bytes[0, size); bytes after the last whole record are
  // not read.
  void fill(const std::uint8_t* bytes, std::size_t size);
  void clear();

  // Hits of pixel (column 1..80, row 1..336); 0 outside the matrix.
  std::uint32_t occupancy(int column, int row) const;
  // Hits whose column or row lies outside the matrix.
  std::uint64_t outsideMatrix() const;
  std::uint64_t hits() const;
  std::uint64_t records(RecordKind kind) const { return mRecords[static_cast<std::size_t>(kind)]; }

 private:
  // One bin per 7-bit column and row 0..512 (a record's second pixel of
  // row 511 is row 512), at column * kRowBins + row; the last bin takes the
  // pixels without a hit and the non-hit records, so filling never branches.
  static constexpr std::uint32_t kRowBins = 513;
  static constexpr std::uint32_t kDiscardBin = 128 * kRowBins;
  static constexpr std::uint32_t kBinCount = kDiscardBin + 1;
  std::vector<std::uint32_t> mBins;
  std::array<std::uint64_t, kRecordKinds> mRecords{};
};

}  // namespace fei4

#endif
