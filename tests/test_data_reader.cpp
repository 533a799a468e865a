// The data reader on streams the test writes itself: the framing across
// every cut of the stream, events split at data headers, counts, service
// records, the end of a read (expected headers, quiet link, time-out,
// closed link, a consumer that stops) and the bytes it leaves on a
// controller's link for the next reader.
#include "data/DataReader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "comm/A6Message.h"
#include "comm/CommunicationMgr.h"
#include "data/TotCode.h"
#include "tests/support/LoopbackSockets.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using fei4::ReadEnd;
using fei4::RecordKind;
using namespace std::chrono_literals;

Bytes hitRecord(int column, int row, int totTop, int totBottom) {
  return {static_cast<std::uint8_t>(column << 1 | row >> 8), static_cast<std::uint8_t>(row & 0xFF),
          static_cast<std::uint8_t>(totTop << 4 | totBottom)};
}
Bytes dataHeader(int lv1id, int bcid) {
  return {0xE9, static_cast<std::uint8_t>(lv1id << 2 | bcid >> 8), static_cast<std::uint8_t>(bcid & 0xFF)};
}
Bytes serviceRecord(int code, int data) {
  return {0xEF, static_cast<std::uint8_t>(code << 2 | data >> 8), static_cast<std::uint8_t>(data & 0xFF)};
}

// The records and their framing as the board sends them: each record's
// bytes, then as many zero bytes as its third byte says.
struct Stream {
  Bytes records;
  Bytes wire;

  Stream& add(const Bytes& record) {
    records.insert(records.end(), record.begin(), record.end());
    wire.insert(wire.end(), record.begin(), record.end());
    wire.insert(wire.end(), record[2], 0);
    return *this;
  }
};

// A hit record of every filler length 0..255 (the third byte, two ToT
// codes, is the length), a data header before every 16th.
Stream everyFillerLength() {
  Stream s;
  for (int length = 0; length < 256; ++length) {
    if (length % 16 == 0) s.add(dataHeader(length / 16, length));
    s.add(hitRecord(1 + length % 80, 1 + length, length >> 4, length & 15));
  }
  return s;
}

// Frames `wire` cut at the given offsets; the records it gives back.
Bytes frameInPieces(const Bytes& wire, const std::vector<std::size_t>& cuts, fei4::RecordFramer& framer) {
  Bytes out;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(wire.size());
  for (const std::size_t to : ends) {
    Bytes records(wire.size() + 3);
    std::size_t count = 0;
    const std::size_t taken = framer.take(wire.data() + from, to - from, records.data(), count, UINT64_MAX);
    EXPECT_EQ(taken, to - from);
    out.insert(out.end(), records.begin(), records.begin() + static_cast<long>(3 * count));
    from = to;
  }
  return out;
}

TEST(RecordFraming, EveryFillerLengthInPiecesOfAnySize) {
  const Stream s = everyFillerLength();
  for (const std::size_t piece : {1, 2, 3, 4, 5, 7, 64, 257, 258, 259, 4096}) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = piece; at < s.wire.size(); at += piece) cuts.push_back(at);
    fei4::RecordFramer framer;
    EXPECT_EQ(frameInPieces(s.wire, cuts, framer), s.records) << "pieces of " << piece;
    EXPECT_EQ(framer.dataHeaders(), 16u);
    EXPECT_FALSE(framer.midRecord());
    EXPECT_EQ(framer.fillerNotZero(), 0u);
  }
}

// Every cut and every pair of cuts of a short stream whose messages end at
// each kind of boundary: no filler, one byte, the longest filler.
TEST(RecordFraming, EveryOneAndTwoCuts) {
  Stream s;
  s.add(dataHeader(3, 0x100)).add(hitRecord(5, 7, 1, 15)).add(hitRecord(5, 9, 15, 0)).add(dataHeader(3, 0x1FF));
  s.add(serviceRecord(14, 3)).add(hitRecord(80, 335, 2, 3));
  for (std::size_t a = 0; a <= s.wire.size(); ++a) {
    for (std::size_t b = a; b <= s.wire.size(); ++b) {
      fei4::RecordFramer framer;
      ASSERT_EQ(frameInPieces(s.wire, {a, b}, framer), s.records) << "cut at " << a << " and " << b;
      ASSERT_EQ(framer.dataHeaders(), 2u);
      ASSERT_EQ(framer.serviceRecords().size(), 1u);
    }
  }
}

TEST(RecordFraming, NonZeroFillerIsCounted) {
  Bytes wire = {0x02, 0x03, 0x04, 0, 7, 0, 9};  // a hit record with four filler bytes, two not zero
  fei4::RecordFramer framer;
  EXPECT_EQ(frameInPieces(wire, {5}, framer).size(), 3u);
  EXPECT_EQ(framer.fillerNotZero(), 2u);
}

// Two collects of one stream handed out in pieces, the first expecting
// `firstHeaders` data headers, the second `secondHeaders`; both must end
// complete and leave nothing on the link.
std::pair<fei4::CollectedData, fei4::CollectedData> twoReads(const Bytes& wire, std::size_t piece,
                                                             std::uint64_t firstHeaders, std::uint64_t secondHeaders) {
  fei4::MemorySource source(wire, {piece}, false);
  fei4::DataReader reader(source, {200ms, 1ms});
  fei4::CollectedData first = reader.collect(firstHeaders);
  fei4::CollectedData second = reader.collect(secondHeaders);
  EXPECT_EQ(first.summary.end, ReadEnd::Complete) << "pieces of " << piece << ": " << first.summary.message;
  EXPECT_EQ(second.summary.end, ReadEnd::Complete) << "pieces of " << piece << ": " << second.summary.message;
  EXPECT_EQ(source.remaining(), 0u) << "pieces of " << piece;
  return {std::move(first), std::move(second)};
}

// Dense messages (0xDA, channel, 3k, k records) among messages of today's
// format, as a board in dense mode mixes them with register read-backs.
struct DenseStream {
  Bytes records;
  Bytes channels;
  Bytes wire;

  DenseStream& dense(std::uint8_t channel, const std::vector<Bytes>& payload) {
    wire.insert(wire.end(), {0xDA, channel, static_cast<std::uint8_t>(3 * payload.size())});
    for (const Bytes& record : payload) {
      records.insert(records.end(), record.begin(), record.end());
      wire.insert(wire.end(), record.begin(), record.end());
      channels.push_back(channel);
    }
    return *this;
  }
  DenseStream& today(const Bytes& record) {
    records.insert(records.end(), record.begin(), record.end());
    channels.push_back(fei4::RecordFramer::kNoChannel);
    wire.insert(wire.end(), record.begin(), record.end());
    wire.insert(wire.end(), record[2], 0);
    return *this;
  }
};

DenseStream mixedDenseStream() {
  DenseStream s;
  s.today({0xEA, 0x00, 0x05});  // an address record of a register read-back, five filler bytes
  s.dense(3, {dataHeader(1, 7), hitRecord(4, 5, 1, 2), serviceRecord(14, 9), hitRecord(80, 336, 15, 3)});
  s.today({0xEC, 0x12, 0x34});  // its value record, 0x34 filler bytes
  s.dense(5, {hitRecord(1, 1, 0, 15)});
  std::vector<Bytes> longest;  // 85 records, the most a message holds
  for (int i = 0; i < 85; ++i) longest.push_back(i % 17 == 0 ? dataHeader(i / 17, i) : hitRecord(1 + i % 80, 1 + i, i % 15, 14));
  s.dense(0, longest);
  return s;
}

TEST(RecordFraming, DenseMessagesAmongTodaysInEveryPieceAndCut) {
  const DenseStream s = mixedDenseStream();
  std::vector<std::vector<std::size_t>> cutLists;
  for (const std::size_t piece : {1, 2, 3, 4, 5, 7, 64, 257, 258, 259}) {
    cutLists.emplace_back();
    for (std::size_t at = piece; at < s.wire.size(); at += piece) cutLists.back().push_back(at);
  }
  for (std::size_t at = 0; at <= s.wire.size(); ++at) cutLists.push_back({at});
  for (const std::vector<std::size_t>& cuts : cutLists) {
    fei4::RecordFramer framer;
    Bytes records, channels;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(s.wire.size());
    for (const std::size_t to : ends) {
      Bytes out(3 * fei4::RecordFramer::recordRoomFor(to - from)), outChannels(out.size() / 3);
      std::size_t count = 0;
      ASSERT_EQ(framer.take(s.wire.data() + from, to - from, out.data(), count, UINT64_MAX, outChannels.data()), to - from);
      records.insert(records.end(), out.begin(), out.begin() + static_cast<long>(3 * count));
      channels.insert(channels.end(), outChannels.begin(), outChannels.begin() + static_cast<long>(count));
      from = to;
    }
    const std::string what = "cuts " + std::to_string(cuts.size()) + " from " + std::to_string(cuts.empty() ? 0 : cuts[0]);
    ASSERT_EQ(records, s.records) << what;
    ASSERT_EQ(channels, s.channels) << what;
    EXPECT_EQ(framer.dataHeaders(), 6u) << what;
    EXPECT_EQ(framer.serviceRecords().size(), 1u) << what;
    EXPECT_EQ(framer.fillerNotZero(), 0u) << what;
    EXPECT_EQ(framer.channelsSeen(), 1u << 0 | 1u << 3 | 1u << 5) << what;
    EXPECT_FALSE(framer.midRecord()) << what;
  }
}

// A read that stops at a data header inside a dense message leaves the
// rest of that message on the link as a dense message of its own (three
// header bytes more on the link); one that stops at a message's first
// record leaves the message whole, however the pieces fell.
TEST(DataReaderCollect, StopInsideADenseMessageLeavesItsRestAsAMessage) {
  DenseStream inside;
  inside.dense(2, {dataHeader(0, 1), hitRecord(1, 2, 3, 4), dataHeader(0, 2), hitRecord(5, 6, 7, 15), dataHeader(0, 3),
                   hitRecord(9, 10, 11, 12)});
  inside.dense(2, {dataHeader(0, 4), hitRecord(13, 14, 15, 1)});
  DenseStream atStart;
  atStart.dense(2, {dataHeader(0, 1), hitRecord(1, 2, 3, 4), dataHeader(0, 2), hitRecord(5, 6, 7, 15)});
  atStart.dense(6, {dataHeader(0, 3), hitRecord(9, 10, 11, 12), hitRecord(13, 14, 15, 1)});
  atStart.dense(6, {dataHeader(0, 4)});
  struct Case {
    const char* what;
    const DenseStream& stream;
    std::size_t firstHits, secondHits, moreBytes;
  };
  for (const Case& c : {Case{"inside", inside, 3, 3, 3}, Case{"at a message's start", atStart, 3, 3, 0}}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4}, std::size_t{17}, c.stream.wire.size()}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      const auto [first, second] = twoReads(c.stream.wire, piece, 2, 2);
      EXPECT_EQ(first.events.size(), 2u);
      EXPECT_EQ(first.hits.size(), c.firstHits);
      ASSERT_EQ(second.events.size(), 2u);
      EXPECT_EQ(second.events[0].bcid, 3);
      EXPECT_EQ(second.events[1].bcid, 4);
      EXPECT_EQ(second.hits.size(), c.secondHits);
      EXPECT_EQ(first.summary.bytes + second.summary.bytes, c.stream.wire.size() + c.moreBytes);
    }
  }
}

// What the board never sends is skipped by its length byte and said;
// chips on several channels read as one stream are said too.
TEST(DataReaderCollect, MalformedDenseMessagesAndSeveralChannelsAreReported) {
  DenseStream s;
  s.dense(1, {dataHeader(0, 1), hitRecord(1, 2, 3, 4)});
  s.wire.insert(s.wire.end(), {0xDA, 9, 3, 0xE9, 0, 0});     // channel 9
  s.wire.insert(s.wire.end(), {0xDA, 0, 4, 1, 2, 3, 4});     // four bytes: not whole records
  s.wire.insert(s.wire.end(), {0xDA, 0, 0});                 // no records
  s.dense(4, {hitRecord(7, 8, 9, 15)});
  fei4::MemorySource source(s.wire);
  fei4::DataReader reader(source, {200ms, 1ms});
  const fei4::CollectedData data = reader.collect(1);
  EXPECT_EQ(data.summary.end, ReadEnd::Closed);
  EXPECT_EQ(data.summary.dataHeaders, 1u);
  EXPECT_EQ(data.hits.size(), 3u);
  EXPECT_NE(data.summary.message.find("3 dense messages with a channel above 7 or a length not of whole records were skipped"),
            std::string::npos)
      << data.summary.message;
  EXPECT_NE(data.summary.message.find("dense records of 2 channels were decoded as one stream"), std::string::npos)
      << data.summary.message;
}

// Two triggers of two crossings each, with hits and a service record.
Stream twoTriggers() {
  Stream s;
  s.add(dataHeader(0, 1020)).add(hitRecord(1, 1, 10, 10)).add(hitRecord(2, 335, 0, 15));
  s.add(dataHeader(0, 1021)).add(serviceRecord(17, 1023));
  s.add(dataHeader(1, 1022)).add(hitRecord(80, 336, 13, 15)).add(serviceRecord(14, 5));
  s.add(dataHeader(1, 1023)).add(hitRecord(40, 100, 15, 14));
  return s;
}

TEST(DataReaderCollect, SplitsEventsAndCountsEveryKind) {
  const Stream s = twoTriggers();
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, s.wire.size()}) {
    fei4::MemorySource source(s.wire, {piece}, false);
    fei4::DataReader reader(source, {2000ms, 1ms});
    const fei4::CollectedData data = reader.collect(4);
    const fei4::ReadSummary& sum = data.summary;
    EXPECT_EQ(sum.end, ReadEnd::Complete) << sum.message;
    EXPECT_EQ(sum.dataHeaders, 4u);
    EXPECT_EQ(sum.bytes, s.wire.size());
    ASSERT_EQ(data.events.size(), 4u);
    const std::vector<std::pair<int, int>> headers = {{0, 1020}, {0, 1021}, {1, 1022}, {1, 1023}};
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(data.events[k].lv1id, headers[k].first);
      EXPECT_EQ(data.events[k].bcid, headers[k].second);
    }
    // (column, row, tot, event) of every pixel hit; ToT code 15 is no hit.
    const std::vector<std::vector<int>> expected = {{1, 1, 10, 0},  {1, 2, 10, 0},   {2, 335, 0, 0},
                                                    {80, 336, 13, 2}, {40, 101, 14, 3}};
    ASSERT_EQ(data.hits.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const fei4::CollectedHit& h = data.hits[i];
      EXPECT_EQ((std::vector<int>{h.column, h.row, h.tot, static_cast<int>(h.event)}), expected[i]) << "hit " << i;
    }
    EXPECT_EQ(sum.counts.of(RecordKind::Hit), 4u);
    EXPECT_EQ(sum.counts.of(RecordKind::DataHeader), 4u);
    EXPECT_EQ(sum.counts.of(RecordKind::Service), 2u);
    EXPECT_EQ(sum.counts.hits, 5u);
    EXPECT_EQ(sum.counts.serviceCodes[17], 1u);
    EXPECT_EQ(sum.counts.serviceCodes[14], 1u);
    ASSERT_EQ(sum.serviceRecords.size(), 2u);
    EXPECT_EQ(sum.serviceRecords[0].code, 17);
    EXPECT_EQ(sum.serviceRecords[0].data, 1023);
    EXPECT_EQ(sum.serviceRecords[0].headers, 2u);
    EXPECT_EQ(sum.serviceRecords[1].code, 14);
    EXPECT_EQ(sum.serviceRecords[1].data, 5);
    EXPECT_EQ(sum.serviceRecords[1].headers, 3u);
    EXPECT_NE(sum.message.find("2 service records"), std::string::npos) << sum.message;
  }
}

// A data header beyond the expected ones ends the read before it; it and
// what follows are read by the next collect, nothing twice.
TEST(DataReaderCollect, StopsBeforeAnUnexpectedHeaderAndLeavesItForTheNextRead) {
  const Stream s = twoTriggers();
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, s.wire.size()}) {
    const auto [first, second] = twoReads(s.wire, piece, 3, 1);
    EXPECT_EQ(first.events.size(), 3u) << "pieces of " << piece;
    EXPECT_EQ(first.hits.size(), 4u) << "pieces of " << piece;
    ASSERT_EQ(second.events.size(), 1u) << "pieces of " << piece;
    EXPECT_EQ(second.events[0].bcid, 1023);
    ASSERT_EQ(second.hits.size(), 1u);
    EXPECT_EQ(second.hits[0].event, 0u);
    EXPECT_EQ(first.summary.bytes + second.summary.bytes, s.wire.size());
  }
}

// How a read ends when the stream falls short: a quiet link after part of
// the headers times out, a record cut by a closed link is reported and not
// decoded, hits before any header are counted.
TEST(DataReaderCollect, EndsOfAShortStream) {
  struct Case {
    const char* what;
    Bytes wire;
    bool closeAtEnd;
    ReadEnd end;
    const char* said;
  };
  const Stream whole = twoTriggers();
  Bytes cut(whole.wire.begin(), whole.wire.end() - 5);  // inside the last record's filler
  Stream orphans;
  orphans.add(hitRecord(3, 3, 1, 1)).add(dataHeader(0, 0));
  const std::vector<Case> cases = {
      {"quiet before all headers", Bytes(whole.wire.begin(), whole.wire.begin() + 30), false, ReadEnd::TimedOut,
       "0 of 4 data headers arrived"},
      {"closed inside a record", cut, true, ReadEnd::Closed, "a record cut by the closed link"},
      {"quiet inside a record", cut, false, ReadEnd::TimedOut, "left on the link"},
      {"hits before any header", orphans.wire, false, ReadEnd::Complete, "2 hits came before any data header"},
  };
  for (const Case& c : cases) {
    fei4::MemorySource source(c.wire, {7}, c.closeAtEnd);
    fei4::DataReader reader(source, {20ms, 1ms});
    const fei4::CollectedData data = reader.collect(c.end == ReadEnd::Complete ? 1 : 4);
    EXPECT_EQ(data.summary.end, c.end) << c.what << ": " << data.summary.message;
    EXPECT_NE(data.summary.message.find(c.said), std::string::npos) << c.what << ": " << data.summary.message;
    if (c.end == ReadEnd::Closed) {
      EXPECT_GT(data.summary.cutRecordBytes, 0u) << c.what;
      EXPECT_EQ(data.summary.counts.of(RecordKind::Hit), 3u) << c.what << ": the cut record is not decoded";
    }
  }
}

// An incomplete record at a time-out goes back to the source whole: the
// read that gets the rest decodes it, once.
TEST(DataReaderCollect, IncompleteRecordAtATimeOutIsReadLater) {
  const Stream s = twoTriggers();
  const auto at = static_cast<long>(s.wire.size() - 5);
  fei4::MemorySource source(Bytes(s.wire.begin(), s.wire.begin() + at), {100}, false);
  fei4::DataReader reader(source, {20ms, 1ms});
  const fei4::CollectedData first = reader.collect(4);
  EXPECT_EQ(first.summary.end, ReadEnd::TimedOut);
  EXPECT_EQ(first.hits.size(), 4u);
  EXPECT_EQ(source.remaining() + first.summary.bytes, static_cast<std::size_t>(at));
  source.arrive(Bytes(s.wire.begin() + at, s.wire.end()));
  const fei4::CollectedData second = reader.collect(0);
  EXPECT_EQ(second.summary.end, ReadEnd::Complete) << second.summary.message;
  EXPECT_EQ(second.summary.counts.of(RecordKind::Hit), 1u);
  EXPECT_EQ(second.hitsBeforeFirstHeader, 1u);
  EXPECT_EQ(first.summary.bytes + second.summary.bytes, s.wire.size());
}

TEST(DataReaderStream, ConsumerSetsThePaceAndMayStop) {
  const Stream s = everyFillerLength();
  fei4::MemorySource source(s.wire, {}, false);
  fei4::ReaderOptions options{20ms, 1ms};
  options.receiveBytes = 1000;
  fei4::DataReader reader(source, options);
  std::size_t blocks = 0, records = 0;
  const fei4::ReadSummary sum = reader.stream(16, [&](const fei4::DataBlock& block) {
    ++blocks;
    records += block.recordCount;
    EXPECT_LE(block.recordCount, 1000u / 3 + 1);
    return blocks < 3;
  });
  EXPECT_EQ(sum.end, ReadEnd::Stopped);
  EXPECT_EQ(blocks, 3u);
  EXPECT_EQ(sum.counts.of(RecordKind::Hit) + sum.counts.of(RecordKind::DataHeader), records);
  // Three receives taken, the record the third one cut given back.
  EXPECT_LE(sum.bytes, 3000u);
  EXPECT_EQ(source.remaining() + sum.bytes, s.wire.size());
}

// On a controller's command link: a reply the manager read left trigger
// data in its ring; the reader takes it from there and then from the
// socket, and puts back what came after the expected headers, which the
// manager's next read gets whole.
TEST(CommandLinkSource, SharesTheLinkWithTheManagersOwnReads) {
  auto [ours, peer] = testsupport::streamPair();
  CommunicationMgr link("TCP", 10000);
  link.setSocket(ours.release());
  Stream data = twoTriggers();
  Bytes first = {0x05, 0x2A, 0x00};  // a status reply: register 5, value 42
  first.insert(first.end(), data.wire.begin(), data.wire.end());
  const Bytes extra = {0xEA, 0x00, 0x02, 0, 0, 0xEC, 0x12, 0x01, 0};  // a register read-back after the data
  Bytes all = first;
  all.insert(all.end(), extra.begin(), extra.end());
  const std::size_t half = all.size() / 2;
  ASSERT_TRUE(testsupport::sendAll(peer.get(), Bytes(all.begin(), all.begin() + static_cast<long>(half))));

  A6Message status;
  ASSERT_EQ(link.read(status), 0);
  EXPECT_EQ(status.commandID(), 42);
  ASSERT_TRUE(testsupport::sendAll(peer.get(), Bytes(all.begin() + static_cast<long>(half), all.end())));

  fei4::CommandLinkSource source(link);
  fei4::DataReader reader(source, {2000ms, 50ms});
  const fei4::CollectedData data4 = reader.collect(4);
  EXPECT_EQ(data4.summary.end, ReadEnd::Complete) << data4.summary.message;
  EXPECT_EQ(data4.events.size(), 4u);
  // The read-back records came within the quiet period: they are part of
  // this read, counted as what they are.
  EXPECT_EQ(data4.summary.counts.of(RecordKind::Address), 1u);
  EXPECT_EQ(data4.summary.counts.of(RecordKind::Value), 1u);

  // The next trigger's header and a read-back after it: the read stops
  // before the header and the manager reads it next.
  Stream more;
  more.add(dataHeader(2, 5)).add(hitRecord(1, 1, 0, 0));
  ASSERT_TRUE(testsupport::sendAll(peer.get(), more.wire));
  fei4::DataReader none(source, {200ms, 50ms});
  const fei4::CollectedData empty = none.collect(0);
  EXPECT_EQ(empty.summary.end, ReadEnd::Complete);
  EXPECT_EQ(empty.summary.bytes, 0u);
  A6Message header;
  ASSERT_EQ(link.read(header), 0);
  EXPECT_EQ(header.type(), 0xE9);
  EXPECT_EQ(header.payloadSize(), 5);
  A6Message hit;
  ASSERT_EQ(link.read(hit), 0);
  EXPECT_EQ(hit.commandID(), 1);

  // The peer closes in the middle of a record.
  ASSERT_TRUE(testsupport::sendAll(peer.get(), dataHeader(3, 9)));
  ASSERT_TRUE(testsupport::sendAll(peer.get(), Bytes(4, 0)));
  peer.reset();
  const fei4::CollectedData closed = reader.collect(1);
  EXPECT_EQ(closed.summary.end, ReadEnd::Closed);
  EXPECT_EQ(closed.summary.cutRecordBytes, 7u);
  EXPECT_EQ(closed.summary.dataHeaders, 0u);
}

}  // namespace

// The chip's ToT coding by HitDiscCnfg: codes 0..13 count up from HDC + 1,
// code 14 is a hit at or under HDC.
TEST(TotCode, FollowsTheChipsCodingForEveryHitDiscConfig) {
  struct Case {
    int hitDiscConfig, code, tot;
  };
  const Case cases[] = {{0, 0, 1},  {0, 8, 9},  {0, 13, 14}, {0, 14, 1}, {1, 0, 2}, {1, 13, 15},
                        {1, 14, 1}, {2, 0, 3},  {2, 6, 9},   {2, 13, 16}, {2, 14, 2}};
  for (const Case& c : cases)
    EXPECT_EQ(fei4::totOfCode(c.code, c.hitDiscConfig), c.tot) << "HDC " << c.hitDiscConfig << " code " << c.code;
}
