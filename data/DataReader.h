#ifndef DATA_DATAREADER_H
#define DATA_DATAREADER_H

// The host's reader of trigger data. The board sends every 24-bit record as
// the header of a command-link message (the record's three bytes, most
// significant first) followed by as many filler bytes as the record's third
// byte says. The reader takes those messages from a byte source (the
// command link of a controller, or memory), strips the framing, splits the
// records into events at data headers and decodes them in blocks through
// the batch decoder (data/RecordBatch.h).
//
// Two forms:
//  - stream(expected, consumer): every block of records goes to the
//    consumer as soon as it is decoded, in the reading thread; the reader
//    takes the next bytes from the source only when the consumer returned,
//    so memory stays at one receive buffer whatever the run's size.
//  - collect(expected): the same, gathering hits and events into vectors,
//    for runs whose hits fit in memory.
// Both return when `expected` data headers have arrived and the link has
// then been quiet for the quiet period (the hits of the last crossing come
// in that time), or when no byte came for the reply time-out, or when the
// link closed. A data header beyond the expected ones ends the read before
// it: it and everything after it stay in the source for the next read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "data/RecordBatch.h"

class CommunicationMgr;

namespace fei4 {

// Where the reader takes its bytes from.
class ByteSource {
 public:
  static constexpr long kClosed = -1;  // the peer closed the link
  static constexpr long kFailed = -2;  // the receive failed (errno tells why)

  virtual ~ByteSource() = default;
  // Waits at most `wait` for bytes and receives up to `room` of them:
  // the count, 0 when the wait passed without a byte, kClosed or kFailed.
  virtual long receive(std::uint8_t* into, std::size_t room, std::chrono::milliseconds wait) = 0;
  // Bytes received but not used, handed out again first by the next receive
  // (of this source, or of whoever else reads the link).
  virtual void putBack(const std::uint8_t* bytes, std::size_t size) = 0;
};

// The command link of a controller (DaqControllerN::mTcpComm). Bytes the
// manager's ring already holds come first; then large receives straight
// from the socket. Bytes put back go into the manager's ring, so that the
// controller's own next read (a register read-back) finds them there.
//
// With the manager's own reply time-out on, its write() drops all input
// waiting before a request: collect the data of earlier triggers before
// sending more commands through it.
class CommandLinkSource final : public ByteSource {
 public:
  explicit CommandLinkSource(CommunicationMgr& link) : mLink(link) {}
  long receive(std::uint8_t* into, std::size_t room, std::chrono::milliseconds wait) override;
  void putBack(const std::uint8_t* bytes, std::size_t size) override;

 private:
  CommunicationMgr& mLink;
};

// Bytes in memory, handed out in pieces of the given sizes in turn (all at
// once when none are given); then kClosed, or 0 (a quiet link) when
// `closeAtEnd` is false. For tests and the fuzz target.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes, std::vector<std::size_t> pieces = {},
                        bool closeAtEnd = true);
  long receive(std::uint8_t* into, std::size_t room, std::chrono::milliseconds wait) override;
  void putBack(const std::uint8_t* bytes, std::size_t size) override;
  // More bytes come after those the source holds.
  void arrive(const std::vector<std::uint8_t>& bytes) { mBytes.insert(mBytes.end(), bytes.begin(), bytes.end()); }
  std::size_t remaining() const { return mBytes.size() - mAt; }

 private:
  std::vector<std::uint8_t> mBytes;
  std::vector<std::size_t> mPieces;
  std::size_t mAt = 0;
  std::size_t mPiece = 0;
  bool mCloseAtEnd;
};

// Cuts the message stream into records, across any split of the stream:
// of a message of today's format it keeps the three header bytes and skips
// the filler; of a dense message (first byte 0xDA, data/DATA_FORMAT.md) it
// keeps the records of the payload, each with the message's channel. Data
// headers are counted; a limit stops it before the data header that would
// exceed it, also inside a dense message. Service records are listed (up to
// a cap) with the number of data headers before them.
struct ServiceRecord {
  std::uint8_t code;      // bits 15-10
  std::uint16_t data;     // bits 9-0
  std::uint64_t headers;  // data headers before it in this read: it came in event headers - 1
};

class RecordFramer {
 public:
  static constexpr std::size_t kListedServiceRecords = 1000;

  // Room `records` needs for a piece of `size` bytes, in records: a dense
  // message begun in an earlier piece may complete in this one.
  static std::size_t recordRoomFor(std::size_t size) { return size / kRecordBytes + dense::kMaxRecords; }

  // Takes bytes from in[0, size) and appends the records completed to
  // `records` (three bytes each; room for recordRoomFor(size) records) and,
  // when `channels` is given, each one's channel there (kNoChannel for a
  // record of today's format). Stops early before a data header beyond
  // `headerLimit` data headers. Returns the bytes taken; `recordCount` gets
  // the records appended. A stop inside a dense message takes the message
  // whole and keeps its rest as heldBack().
  std::size_t take(const std::uint8_t* in, std::size_t size, std::uint8_t* records, std::size_t& recordCount,
                   std::uint64_t headerLimit, std::uint8_t* channels = nullptr);
  void reset();

  static constexpr std::uint8_t kNoChannel = 0xFF;
  // The rest of a dense message after a stop inside it, as a dense message
  // of its own: the next reader of the link gets it first.
  const std::vector<std::uint8_t>& heldBack() const { return mHeldBack; }
  // Bytes of heldBack() that were not taken: its header too when the stop
  // came before the message's first record (the message goes back whole).
  std::size_t heldBackNotTaken() const {
    return mHeldBack.empty() || mHeldBackWhole ? mHeldBack.size() : mHeldBack.size() - dense::kHeaderBytes;
  }
  // Dense messages whose channel (above 7) or length (0, or not whole
  // records) cannot be; skipped by their length byte like any message.
  std::uint64_t malformedDenseMessages() const { return mMalformedDense; }
  // Channels that dense records came on, as bits.
  std::uint8_t channelsSeen() const { return mChannelsSeen; }

  std::uint64_t dataHeaders() const { return mHeaders; }
  // Filler bytes that were not zero (the filler carries nothing; a non-zero
  // byte means the stream is not what the board sends).
  std::uint64_t fillerNotZero() const { return mFillerNotZero; }
  // Bytes of a message not yet complete: its header bytes and filler (or
  // dense payload) so far.
  std::size_t partialBytes() const { return mHeaderHave + mFillerDone; }
  bool midRecord() const { return partialBytes() > 0; }
  // The partial message's bytes as they came (for a read that puts them back).
  std::vector<std::uint8_t> partialRecord() const;
  const std::vector<ServiceRecord>& serviceRecords() const { return mServices; }
  std::uint64_t serviceRecordsNotListed() const { return mServicesNotListed; }

 private:
  // Notes a complete record: data headers counted, service records listed.
  void admit(const std::uint8_t* record);
  void noteFiller(const std::uint8_t* filler, std::size_t size);
  // A whole dense message's payload of `payloadBytes`: its records out, up
  // to the data header limit (the rest held back). False when it stopped.
  bool takeDense(const std::uint8_t* header, const std::uint8_t* payload, std::uint8_t* records,
                 std::uint8_t* channels, std::size_t& count, std::uint64_t headerLimit);
  // Byte by byte, across the cuts of the stream; with oneRecord it stops
  // after the record in progress is complete.
  std::size_t takeSlowly(const std::uint8_t* in, std::size_t size, std::uint8_t* records, std::size_t& count,
                         std::uint64_t headerLimit, bool oneRecord, std::uint8_t* channels);
  void admitAndCopy(const std::uint8_t* record, std::uint8_t* records, std::uint8_t* channels, std::size_t& count);

  std::uint8_t mHeader[kRecordBytes] = {};
  std::size_t mHeaderHave = 0;
  std::size_t mFillerDone = 0;
  // A dense message's payload while it comes in pieces.
  std::uint8_t mPayload[3 * dense::kMaxRecords] = {};
  std::vector<std::uint8_t> mHeldBack;
  bool mHeldBackWhole = false;
  std::uint64_t mMalformedDense = 0;
  std::uint8_t mChannelsSeen = 0;
  std::uint64_t mHeaders = 0;
  std::uint64_t mFillerNotZero = 0;
  std::vector<ServiceRecord> mServices;
  std::uint64_t mServicesNotListed = 0;
};

struct ReaderOptions {
  // Longest wait for the next byte while records are still expected.
  std::chrono::milliseconds replyTimeout{2000};
  // How long the link must stay silent, once every data header is in,
  // before the read ends: the last crossing's hits come in that time.
  std::chrono::milliseconds quietPeriod{20};
  // Bytes taken from the source at most per receive; a block of records
  // passed to the consumer comes from one receive.
  std::size_t receiveBytes = std::size_t{1} << 20;
  DecodePath decodePath = DecodePath::Vector;
};

enum class ReadEnd : std::uint8_t {
  Complete,  // the expected data headers came and the link went quiet
  TimedOut,  // no byte for the reply time-out before they all came
  Closed,    // the link closed
  Failed,    // a receive failed
  Stopped,   // the consumer asked to stop
};
const char* readEndName(ReadEnd end);

struct ReadSummary {
  ReadEnd end = ReadEnd::Complete;
  std::uint64_t expectedHeaders = 0;
  std::uint64_t dataHeaders = 0;  // data headers taken
  RecordCounts counts;            // every record taken, by kind; hits emitted
  std::uint64_t bytes = 0;        // bytes of the whole messages taken (records and filler)
  std::uint64_t fillerNotZero = 0;
  // Records cut by the closed link or the end of a read: reported, never
  // decoded. A read that timed out puts the cut record back into the
  // source instead (it may still complete); a closed link cannot.
  std::size_t cutRecordBytes = 0;
  std::vector<ServiceRecord> serviceRecords;  // the first kListedServiceRecords
  std::uint64_t serviceRecordsNotListed = 0;
  std::string message;  // why the read ended, when it is not Complete; problems noticed

  bool complete() const { return end == ReadEnd::Complete; }
};

// One block of records as the consumer gets it: the records (framing
// stripped, three bytes each) and what the batch decoder made of them.
// batch.events[0] is the event in progress when the block began; its
// stream-wide number batch.firstEvent counts the data headers of this read
// before it (0: before the first data header).
struct DataBlock {
  const std::uint8_t* records;
  std::size_t recordCount;
  const HitBatch& batch;
  const std::uint8_t* channels;  // per record: its dense message's channel, or RecordFramer::kNoChannel
};
// Returns false to stop the read after this block.
using DataConsumer = std::function<bool(const DataBlock&)>;

// A hit of a collected read: `event` indexes CollectedData::events.
struct CollectedHit {
  std::uint16_t row;
  std::uint8_t column;
  std::uint8_t tot;
  std::uint32_t event;
};

struct CollectedData {
  std::vector<EventHeader> events;  // one per data header, in order
  std::vector<CollectedHit> hits;
  std::uint64_t hitsBeforeFirstHeader = 0;  // counted, not listed: no event to give them
  ReadSummary summary;
};

class DataReader {
 public:
  explicit DataReader(ByteSource& source, ReaderOptions options = {});

  ReadSummary stream(std::uint64_t expectedHeaders, const DataConsumer& consumer);
  CollectedData collect(std::uint64_t expectedHeaders);

  const ReaderOptions& options() const { return mOptions; }

 private:
  // One receive's worth: frames, decodes and hands over; false when the
  // consumer asked to stop.
  bool deliver(std::size_t size, std::uint64_t expectedHeaders, const DataConsumer& consumer,
               ReadSummary& summary);
  void finish(ReadSummary& summary);

  ByteSource& mSource;
  ReaderOptions mOptions;
  RecordFramer mFramer;
  HitDecoder mDecoder;
  HitBuffers mBuffers;
  // Placed apart from each other and from the decoder's buffers.
  PlacedBuffer<std::uint8_t> mReceived{kStaggerReceived};
  PlacedBuffer<std::uint8_t> mRecords{kStaggerRecords};
  PlacedBuffer<std::uint8_t> mChannels{kStaggerEvents};
  // The rest of a dense message the read stopped in, put back with the
  // bytes left.
  std::vector<std::uint8_t> mHeldBack;
  // Received bytes the framer left (a data header beyond the expected ones
  // and what follows): put back into the source when the read ends.
  std::size_t mLeftAt = 0;
  std::size_t mLeftSize = 0;
};

}  // namespace fei4

#endif
