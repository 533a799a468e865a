/*
 * Turns the board's framed byte stream into three-byte records, decodes them in blocks and hands
 * each block to a consumer. A ByteSource supplies bytes through receive and takes unused bytes
 * back through putBack. The source is either a socket with its manager's ring in front of it, or
 * memory. RecordFramer strips the framing across any split of the stream and keeps a cut message's
 * bytes between pieces. It also counts data headers against a limit. DataReader::stream loops
 * receive, then deliver (frame, decode, call the consumer), until it has to stop. finish then
 * returns cut or unread bytes to the source, so the next reader sees them in order, and completes
 * the summary.
 */
#include "data/DataReader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "comm/CommunicationMgr.h"
#include "data/ShortCopy.h"

namespace fei4 {

namespace {

constexpr std::uint8_t kDataHeaderByte = 0xE9;
constexpr std::uint8_t kServiceByte = 0xEF;

// Matches first bytes 0xE8 through 0xEF. Only such records go through admit; every other first
// byte is copied as a hit record without inspection.
bool isNonHitByte(std::uint8_t first) { return (first & 0xF8u) == 0xE8u; }

// A dense message's header as the board writes it: a channel of the eight
// and a payload of whole records.
bool isDenseHeader(const std::uint8_t* header) {
  // With three-byte records, a length byte of 9 passes as three records, while 0 or 10 fail.
  return header[0] == dense::kMessageType && header[1] < dense::kChannels && header[2] > 0 &&
         header[2] % kRecordBytes == 0;
}

// OR of the filler bytes: zero when all are zero. Eight bytes at a time:
// the filler is most of what the link carries.
std::uint64_t fillerBits(const std::uint8_t* bytes, std::size_t size) {
  std::uint64_t bits = 0;
  std::size_t i = 0;
  // memcpy reads the word without an alignment requirement. For size 13, one word covers bytes 0-7
  // and the tail loop covers bytes 8-12.
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    bits |= word;
  }
  for (; i < size; ++i) bits |= bytes[i];
  return bits;
}

void addCounts(RecordCounts& total, const RecordCounts& more) {
  for (std::size_t i = 0; i < total.records.size(); ++i) total.records[i] += more.records[i];
  for (std::size_t i = 0; i < total.serviceCodes.size(); ++i) total.serviceCodes[i] += more.serviceCodes[i];
  total.hits += more.hits;
}

}  // namespace

// ---------------------------------------------------------------- sources

long CommandLinkSource::receive(std::uint8_t* into, std::size_t room, std::chrono::milliseconds wait) {
  CommBuffer* ring = mLink.mBuffer.get();
  if (room == 0) return 0;
  // What the manager's own reads received beyond their packets comes first.
  if (ring != nullptr && ring->sizeForRead() > 0) {
    const unsigned int buffered =
        static_cast<unsigned int>(std::min<std::size_t>(room, static_cast<std::size_t>(ring->sizeForRead())));
    return static_cast<long>(ring->read(into, buffered));
  }
  // A descriptor of zero or below counts as a closed link.
  if (mLink.mSocket <= 0) return kClosed;
  pollfd watched{mLink.mSocket, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The deadline is fixed before the loop, so EINTR retries do not lengthen the total wait. ceil
    // turns a remaining 0.4 ms into a 1 ms poll rather than a zero-time poll.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&watched, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready > 0) break;
    if (ready == 0) return 0;
    // An interrupted poll is retried with the time left; any other poll error ends the receive as
    // kFailed.
    if (errno != EINTR) return kFailed;
  }
  for (;;) {
    const ssize_t got = ::recv(mLink.mSocket, into, room, 0);
    if (got > 0) return static_cast<long>(got);
    if (got == 0) return kClosed;
    if (errno == EINTR) continue;
    // A readable socket can still have nothing to receive on a non-blocking descriptor; that case
    // is reported as a quiet wait.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return kFailed;
  }
}

void CommandLinkSource::putBack(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return;
  // The ring is created on demand, so bytes put back before the manager ever read are kept for the
  // next receive.
  if (!mLink.mBuffer) mLink.createBuffer(CommunicationMgr::kAcceptedBufferSize, mLink.mSocketType);
  mLink.mBuffer->putBack(bytes, static_cast<unsigned int>(size));
}

MemorySource::MemorySource(std::vector<std::uint8_t> bytes, std::vector<std::size_t> pieces, bool closeAtEnd)
    : mBytes(std::move(bytes)), mPieces(std::move(pieces)), mCloseAtEnd(closeAtEnd) {}

long MemorySource::receive(std::uint8_t* into, std::size_t room, std::chrono::milliseconds /*wait*/) {
  // Never waits. At the end it reports a closed link or a quiet one, as chosen at construction.
  if (mAt == mBytes.size()) return mCloseAtEnd ? kClosed : 0;
  std::size_t piece = remaining();
  // Piece sizes cycle. A zero size becomes 1 so that bytes left are never reported as a quiet
  // link: pieces {2, 0} hand out 2, 1, 2, 1, ... bytes.
  if (!mPieces.empty()) piece = std::max<std::size_t>(1, mPieces[mPiece++ % mPieces.size()]);
  const std::size_t size = std::min({piece, room, remaining()});
  std::memcpy(into, mBytes.data() + mAt, size);
  mAt += size;
  return static_cast<long>(size);
}

void MemorySource::putBack(const std::uint8_t* bytes, std::size_t size) {
  // Whatever was put back is read again first, as from a ring.
  mBytes.erase(mBytes.begin(), mBytes.begin() + static_cast<std::ptrdiff_t>(mAt));
  mBytes.insert(mBytes.begin(), bytes, bytes + size);
  mAt = 0;
}

// ---------------------------------------------------------------- framing

void RecordFramer::reset() { *this = RecordFramer{}; }

std::vector<std::uint8_t> RecordFramer::partialRecord() const {
  std::vector<std::uint8_t> bytes(mHeader, mHeader + mHeaderHave);
  // Only a complete, valid dense header has had its payload stored in mPayload. A malformed dense
  // message's body and today's filler are not kept.
  if (mHeaderHave == kRecordBytes && isDenseHeader(mHeader)) {
    bytes.insert(bytes.end(), mPayload, mPayload + mFillerDone);
  } else {
    // The filler is zero on a sound link; it is given back as zeros.
    bytes.resize(partialBytes(), 0);
  }
  return bytes;
}

bool RecordFramer::takeDense(const std::uint8_t* header, const std::uint8_t* payload, std::uint8_t* records,
                             std::uint8_t* channels, std::size_t& count, std::uint64_t headerLimit) {
  const std::uint8_t channel = header[1];
  const std::size_t k = header[2] / kRecordBytes;
  // isDenseHeader keeps the channel below 8, so the shift fits the eight-bit mask.
  mChannelsSeen = static_cast<std::uint8_t>(mChannelsSeen | 1u << channel);
  // Data headers and service records counted without a branch per record;
  // record by record only where the limit falls in the message or service
  // records are to be listed.
  std::size_t headers = 0, services = 0;
  for (std::size_t j = 0; j < k; ++j) {
    headers += payload[kRecordBytes * j] == kDataHeaderByte;
    services += payload[kRecordBytes * j] == kServiceByte;
  }
  std::size_t j = k;
  // Record by record only when this message would cross the limit, or when it holds service
  // records and the list still has room. Otherwise the counts are added in bulk.
  if (mHeaders + headers > headerLimit || (services > 0 && mServices.size() < kListedServiceRecords)) {
    for (j = 0; j < k; ++j) {
      const std::uint8_t* record = payload + kRecordBytes * j;
      if (isNonHitByte(record[0])) {
        // Stops on the data header that would exceed the limit. With limit 5, four headers so far
        // and records [hit, header, hit, header, hit], the second header breaks with j = 3. Three
        // records go out and two are held back.
        if (record[0] == kDataHeaderByte && mHeaders >= headerLimit) break;
        admit(record);
      }
    }
  } else {
    mHeaders += headers;
    // Reaching here with services means the list is already full, so they are only counted.
    mServicesNotListed += services;
  }
  // The records buffer has room for them because stream reserves it with recordRoomFor.
  detail::copyShort(records + kRecordBytes * count, payload, kRecordBytes * j);
  if (channels != nullptr) std::memset(channels + count, channel, j);
  count += j;
  if (j == k) return true;
  // The rest becomes a dense message of its own for the next reader.
  mHeldBack = {dense::kMessageType, channel, static_cast<std::uint8_t>(kRecordBytes * (k - j))};
  // When no record was taken, the whole message goes back, so its header counts as untaken too
  // (see heldBackNotTaken).
  mHeldBackWhole = j == 0;
  mHeldBack.insert(mHeldBack.end(), payload + kRecordBytes * j, payload + kRecordBytes * k);
  return false;
}

void RecordFramer::noteFiller(const std::uint8_t* filler, std::size_t size) {
  // The cheap OR test comes first; bytes are counted one by one only when a non-zero byte exists.
  if (fillerBits(filler, size) == 0) return;
  mFillerNotZero += size - static_cast<std::size_t>(std::count(filler, filler + size, std::uint8_t{0}));
}

void RecordFramer::admit(const std::uint8_t* record) {
  if (record[0] == kDataHeaderByte) {
    ++mHeaders;
  } else if (record[0] == kServiceByte) {
    if (mServices.size() < kListedServiceRecords) {
      // The code is the top six bits of byte 1; the data is its low two bits joined with byte 2.
      // For bytes 0x0D, 0x20 that gives code 3 and data 0x120, which is 288.
      mServices.push_back(ServiceRecord{static_cast<std::uint8_t>(record[1] >> 2),
                                        static_cast<std::uint16_t>((record[1] & 3u) << 8 | record[2]), mHeaders});
    } else {
      ++mServicesNotListed;
    }
  }
}

std::size_t RecordFramer::takeSlowly(const std::uint8_t* in, std::size_t size, std::uint8_t* records,
                                     std::size_t& count, std::uint64_t headerLimit, bool oneRecord,
                                     std::uint8_t* channels) {
  std::size_t i = 0;
  while (i < size) {
    // The limit is checked only at a message boundary, when a data header's first byte arrives.
    // Returning i leaves that header untaken.
    if (mHeaderHave == 0 && in[i] == kDataHeaderByte && mHeaders >= headerLimit) return i;
    if (mHeaderHave < kRecordBytes) {
      mHeader[mHeaderHave++] = in[i++];
    } else {
      // The rest of the message body, bounded by what is left of the piece.
      const std::size_t need = std::min<std::size_t>(mHeader[2] - mFillerDone, size - i);
      // A dense message's bytes after the header are records, not filler.
      if (mHeader[0] != dense::kMessageType) {
        noteFiller(in + i, need);
      } else if (isDenseHeader(mHeader)) {
        // A malformed dense message's body is skipped: it is neither stored nor checked as filler.
        std::memcpy(mPayload + mFillerDone, in + i, need);
      }
      mFillerDone += need;
      i += need;
    }
    // The check runs after each step, so a zero-length message completes as soon as its third
    // header byte arrives.
    if (mHeaderHave == kRecordBytes && mFillerDone == mHeader[2]) {
      bool goOn = true;
      if (isDenseHeader(mHeader)) {
        goOn = takeDense(mHeader, mPayload, records, channels, count, headerLimit);
      } else {
        if (mHeader[0] == dense::kMessageType) ++mMalformedDense;
        else admitAndCopy(mHeader, records, channels, count);
      }
      mHeaderHave = 0;
      mFillerDone = 0;
      // The stop on a held-back rest or a single wanted message happens after the state reset, so
      // the framer is always left at a message boundary here.
      if (!goOn || oneRecord) break;
    }
  }
  return i;
}

void RecordFramer::admitAndCopy(const std::uint8_t* record, std::uint8_t* records, std::uint8_t* channels,
                                std::size_t& count) {
  admit(record);
  std::memcpy(records + kRecordBytes * count, record, kRecordBytes);
  if (channels != nullptr) channels[count] = kNoChannel;
  ++count;
}

std::size_t RecordFramer::take(const std::uint8_t* in, std::size_t size, std::uint8_t* records,
                               std::size_t& recordCount, std::uint64_t headerLimit, std::uint8_t* channels) {
  // The count restarts at zero for each piece, so records are written from the start of the buffer
  // every call.
  recordCount = 0;
  // The held-back rest is cleared here, so heldBack only describes the current piece.
  mHeldBack.clear();
  mHeldBackWhole = false;
  std::size_t i = 0;
  if (midRecord()) {
    // First the message a previous piece cut, byte by byte.
    i = takeSlowly(in, size, records, recordCount, headerLimit, true, channels);
    // If the piece ended inside the cut message, or takeDense stopped, nothing more of this piece
    // can be taken.
    if (midRecord() || !mHeldBack.empty()) return i;
  }
  // Whole messages in the piece, without state.
  while (i + kRecordBytes <= size) {
    const std::uint8_t* message = in + i;
    const std::size_t length = message[2];
    if (i + kRecordBytes + length > size) break;
    if (message[0] == dense::kMessageType) {
      // The offset advances before the checks. A malformed message is thereby skipped by its
      // length, and a stop inside a dense message takes that message whole.
      i += kRecordBytes + length;
      if (!isDenseHeader(message)) {
        ++mMalformedDense;
      } else if (!takeDense(message, message + kRecordBytes, records, channels, recordCount, headerLimit)) {
        return i;
      }
      continue;
    }
    if (isNonHitByte(message[0])) {
      // Returning before the header leaves it and everything after it for putBack.
      if (message[0] == kDataHeaderByte && mHeaders >= headerLimit) return i;
      admit(message);
    }
    std::memcpy(records + kRecordBytes * recordCount, message, kRecordBytes);
    if (channels != nullptr) channels[recordCount] = kNoChannel;
    ++recordCount;
    noteFiller(message + kRecordBytes, length);
    i += kRecordBytes + length;
  }
  // The start of a message the piece cut.
  return i + takeSlowly(in + i, size - i, records, recordCount, headerLimit, false, channels);
}

// ---------------------------------------------------------------- reader

const char* readEndName(ReadEnd end) {
  switch (end) {
    case ReadEnd::Complete: return "complete";
    case ReadEnd::TimedOut: return "timed out";
    case ReadEnd::Closed: return "link closed";
    case ReadEnd::Failed: return "receive failed";
    case ReadEnd::Stopped: return "stopped by the consumer";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

DataReader::DataReader(ByteSource& source, ReaderOptions options)
    : mSource(source), mOptions(options), mDecoder(options.decodePath) {
  // A room of 0 would make every receive return 0, which stream reads as a quiet link.
  mOptions.receiveBytes = std::max<std::size_t>(mOptions.receiveBytes, 1);
}

bool DataReader::deliver(std::size_t size, std::uint64_t expectedHeaders, const DataConsumer& consumer,
                         ReadSummary& summary) {
  std::size_t count = 0;
  const std::size_t taken = mFramer.take(mReceived.data(), size, mRecords.data(), count, expectedHeaders);
  summary.bytes += taken;
  if (taken < size || !mFramer.heldBack().empty()) {
    // The untaken bytes stay where they are in mReceived. stream stops right after this call, so
    // they are not overwritten before finish puts them back.
    mLeftAt = taken;
    mLeftSize = size - taken;
    mHeldBack = mFramer.heldBack();
    // The held-back rest goes back to the link as a message of its own,
    // counted by the read that takes it.
    summary.bytes -= mFramer.heldBackNotTaken();
  }
  // A piece with only filler, or only part of a message, reaches no consumer.
  if (count == 0) return true;
  HitBatch& batch = mBuffers.prepare(kRecordBytes * count);
  mDecoder.decode(mRecords.data(), kRecordBytes * count, batch);
  addCounts(summary.counts, batch.counts);
  // The block points into the reader's buffers, which the next receive overwrites.
  return consumer(DataBlock{mRecords.data(), count, batch, mChannels.data()});
}

ReadSummary DataReader::stream(std::uint64_t expectedHeaders, const DataConsumer& consumer) {
  ReadSummary summary;
  summary.expectedHeaders = expectedHeaders;
  // Every read starts from a fresh framer and decoder; header counts and the limit are per read.
  mFramer.reset();
  mDecoder.reset();
  mLeftAt = mLeftSize = 0;
  mHeldBack.clear();
  mReceived.reserve(mOptions.receiveBytes);
  mRecords.reserve(kRecordBytes * RecordFramer::recordRoomFor(mOptions.receiveBytes));
  mChannels.reserve(RecordFramer::recordRoomFor(mOptions.receiveBytes));

  for (;;) {
    // For example, with 10 expected, 10 headers in and no message cut, the wait shrinks to the
    // quiet period, and silence then means Complete.
    const bool allIn = mFramer.dataHeaders() >= expectedHeaders && !mFramer.midRecord();
    const long got = mSource.receive(mReceived.data(), mOptions.receiveBytes, allIn ? mOptions.quietPeriod : mOptions.replyTimeout);
    if (got > 0) {
      if (!deliver(static_cast<std::size_t>(got), expectedHeaders, consumer, summary)) {
        summary.end = ReadEnd::Stopped;
        break;
      }
      // A data header beyond the expected ones: the last crossing is whole.
      if (mLeftSize > 0 || !mHeldBack.empty()) {
        summary.end = ReadEnd::Complete;
        break;
      }
      continue;
    }
    if (got == 0) {
      summary.end = allIn ? ReadEnd::Complete : ReadEnd::TimedOut;
    } else {
      summary.end = got == ByteSource::kClosed ? ReadEnd::Closed : ReadEnd::Failed;
      // errno still belongs to the failed recv or poll, since nothing has run in between.
      if (got == ByteSource::kFailed) summary.message = std::string("receive failed: ") + std::strerror(errno);
    }
    break;
  }
  // finish runs on every end, a consumer stop included, so cut and unread bytes are never lost to
  // a link that stays open.
  finish(summary);
  return summary;
}

void DataReader::finish(ReadSummary& summary) {
  summary.dataHeaders = mFramer.dataHeaders();
  summary.fillerNotZero = mFramer.fillerNotZero();
  summary.serviceRecords = mFramer.serviceRecords();
  summary.serviceRecordsNotListed = mFramer.serviceRecordsNotListed();
  std::string& why = summary.message;
  auto note = [&why](const std::string& text) { why += (why.empty() ? "" : "; ") + text; };

  if (mFramer.midRecord()) {
    const std::size_t cut = mFramer.partialBytes();
    // summary.bytes counts whole messages only, and take counted these bytes as taken.
    summary.bytes -= cut;
    if (summary.end == ReadEnd::Closed || summary.end == ReadEnd::Failed) {
      summary.cutRecordBytes = cut;
      note("a record cut by the " + std::string(summary.end == ReadEnd::Closed ? "closed link" : "failed receive") +
           " after " + std::to_string(cut) + " of its bytes, not decoded");
    } else {
      // It may still complete: the next reader of the link takes it whole.
      const std::vector<std::uint8_t> partial = mFramer.partialRecord();
      // The framer only stops at a message boundary. A cut message and leftover bytes therefore
      // never both need putting back.
      mSource.putBack(partial.data(), partial.size());
      note("an incomplete record (" + std::to_string(cut) + " bytes) left on the link");
    }
  }
  if (!mHeldBack.empty() || mLeftSize > 0) {
    // The rest of a dense message cut at the stop goes first, as a whole
    // message, then the bytes after it.
    std::vector<std::uint8_t> left = mHeldBack;
    // The held-back rest comes first and the leftover bytes follow, since a single putBack keeps
    // their order.
    left.insert(left.end(), mReceived.data() + mLeftAt, mReceived.data() + mLeftAt + mLeftSize);
    mSource.putBack(left.data(), left.size());
  }
  // Cleared so that a later read cannot put the same bytes back twice.
  mLeftSize = 0;
  mHeldBack.clear();

  if (summary.end == ReadEnd::TimedOut || summary.end == ReadEnd::Closed || summary.end == ReadEnd::Failed) {
    note(std::to_string(summary.dataHeaders) + " of " + std::to_string(summary.expectedHeaders) +
         " data headers arrived before the read ended (" + readEndName(summary.end) + ")");
  }
  if (summary.fillerNotZero > 0) {
    note(std::to_string(summary.fillerNotZero) + " filler bytes were not zero: the stream is not framed as the board frames it");
  }
  if (mFramer.malformedDenseMessages() > 0) {
    note(std::to_string(mFramer.malformedDenseMessages()) +
         " dense messages with a channel above 7 or a length not of whole records were skipped");
  }
  // Each set bit is one channel that dense records came on.
  const int channels = __builtin_popcount(mFramer.channelsSeen());
  if (channels > 1) {
    note("dense records of " + std::to_string(channels) +
         " channels were decoded as one stream: decode each chip's records apart (fei4::DenseDecoder)");
  }
  const std::uint64_t services = summary.counts.of(RecordKind::Service);
  if (services > 0) note(std::to_string(services) + " service records");
  const std::uint64_t undefined = summary.counts.of(RecordKind::Undefined);
  if (undefined > 0) note(std::to_string(undefined) + " records of an undefined type");
}

CollectedData DataReader::collect(std::uint64_t expectedHeaders) {
  CollectedData data;
  data.summary = stream(expectedHeaders, [&data](const DataBlock& block) {
    const HitBatch& batch = block.batch;
    // Starting at 1 adds each data header's event once, since events[0] continues an event begun
    // earlier.
    for (std::size_t k = 1; k < batch.eventCount; ++k) data.events.push_back(batch.events[k]);
    for (std::size_t i = 0; i < batch.hitCount; ++i) {
      const Hit& h = batch.hits[i];
      const std::uint64_t event = batch.firstEvent + h.event;
      // Event number 0 is the time before any data header, when there is no event to attach hits
      // to.
      if (event == 0) {
        ++data.hitsBeforeFirstHeader;
        continue;
      }
      // With firstEvent 3 and h.event 2, the event is 5, stored as index 4, which is the fifth
      // data header's entry in data.events.
      data.hits.push_back(CollectedHit{h.row, h.column, h.tot, static_cast<std::uint32_t>(event - 1)});
    }
    return true;
  });
  if (data.hitsBeforeFirstHeader > 0) {
    data.summary.message += (data.summary.message.empty() ? "" : "; ") + std::to_string(data.hitsBeforeFirstHeader) +
                            " hits came before any data header";
  }
  return data;
}

}  // namespace fei4
