// The batch record decoder: rows against the per-record Decoder, and the
// data path's paths (portable, and each vector target this CPU runs)
// against each other and against hand-worked streams.
#include <gtest/gtest.h>

#include <hwy/targets.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "daq/Decoder.h"
#include "data/RecordBatch.h"
#include "tests/support/OutputCapture.h"

namespace {

using fei4::DecodedRecord;
using fei4::DecodePath;
using fei4::EventHeader;
using fei4::Hit;
using fei4::HitDecoder;
using fei4::RecordCounts;
using fei4::RecordKind;
using Bytes = std::vector<std::uint8_t>;

void addRecord(Bytes& bytes, std::uint32_t word) {
  bytes.push_back(static_cast<std::uint8_t>(word >> 16));
  bytes.push_back(static_cast<std::uint8_t>(word >> 8));
  bytes.push_back(static_cast<std::uint8_t>(word));
}

std::uint32_t hitRecord(std::uint32_t column, std::uint32_t row, std::uint32_t totTop, std::uint32_t totBottom) {
  return column << 17 | row << 8 | totTop << 4 | totBottom;
}
std::uint32_t dataHeader(std::uint32_t flag, std::uint32_t lv1id, std::uint32_t bcid) {
  return 0xE90000u | flag << 15 | lv1id << 10 | bcid;
}

// A stream as the chip sends it (data headers, hits, some service, value
// and address records, now and then an undefined one).
Bytes recordedLike(std::size_t records, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::uint32_t> column(1, 80), row(1, 336), tot(0, 15), percent(0, 99), any(0, 0xFFFF);
  Bytes bytes;
  for (std::size_t i = 0; i < records; ++i) {
    const std::uint32_t roll = percent(random);
    if (roll < 80) addRecord(bytes, hitRecord(column(random), row(random), tot(random), tot(random)));
    else if (roll < 90) addRecord(bytes, 0xE90000u | any(random));
    else if (roll < 94) addRecord(bytes, 0xEF0000u | any(random));
    else if (roll < 96) addRecord(bytes, 0xEC0000u | any(random));
    else if (roll < 98) addRecord(bytes, 0xEA0000u | any(random));
    else addRecord(bytes, 0xE80000u | (roll % 8) << 16 | any(random));  // 0xE8..0xEF, undefined ones among them
  }
  return bytes;
}

// Every first byte value, each a few times with random further bytes, in
// random order.
Bytes everyFirstByte(std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint32_t> words;
  for (int round = 0; round < 3; ++round) {
    for (std::uint32_t first = 0; first < 256; ++first) words.push_back(first << 16 | (random() & 0xFFFFu));
  }
  std::shuffle(words.begin(), words.end(), random);
  Bytes bytes;
  for (const std::uint32_t word : words) addRecord(bytes, word);
  return bytes;
}

Bytes randomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// What a stream gave, with events by their stream-wide number, so that the
// results of one buffer and of the same bytes in pieces compare equal.
struct StreamResult {
  std::vector<std::tuple<std::uint64_t, unsigned, unsigned, unsigned>> hits;  // event, column, row, tot
  std::vector<std::tuple<std::uint64_t, unsigned, unsigned, unsigned>> events;  // number, lv1id, bcid, flag
  RecordCounts counts;

  void add(const fei4::HitBatch& batch) {
    for (std::size_t i = 0; i < batch.hitCount; ++i) {
      const Hit& h = batch.hits[i];
      ASSERT_LT(h.event, batch.eventCount);
      hits.emplace_back(batch.firstEvent + h.event, h.column, h.row, h.tot);
    }
    // events[0] continues the event of the previous buffer.
    for (std::size_t k = events.empty() ? 0 : 1; k < batch.eventCount; ++k) {
      const EventHeader& e = batch.events[k];
      events.emplace_back(batch.firstEvent + k, e.lv1id, e.bcid, e.flag);
    }
    for (std::size_t i = 0; i < counts.records.size(); ++i) counts.records[i] += batch.counts.records[i];
    for (std::size_t i = 0; i < counts.serviceCodes.size(); ++i) counts.serviceCodes[i] += batch.counts.serviceCodes[i];
    counts.hits += batch.counts.hits;
  }
};

// Decodes the bytes cut at the given offsets (ascending) with one decoder.
StreamResult decodeInPieces(DecodePath path, const Bytes& bytes, const std::vector<std::size_t>& cuts = {}) {
  HitDecoder decoder(path);
  fei4::HitBuffers buffers;
  StreamResult result;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (std::size_t to : ends) {
    fei4::HitBatch& batch = buffers.prepare(to - from);
    decoder.decode(bytes.data() + from, to - from, batch);
    result.add(batch);
    from = to;
  }
  return result;
}

void expectSame(const StreamResult& expected, const StreamResult& actual, const std::string& what) {
  EXPECT_EQ(expected.hits, actual.hits) << what;
  EXPECT_EQ(expected.events, actual.events) << what;
  EXPECT_TRUE(expected.counts == actual.counts) << what;
}

// Runs `body` once per vector target this CPU offers and this build has,
// with the dispatch forced to it.
void forEachVectorTarget(const std::function<void(const std::string&)>& body) {
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    const std::string name = hwy::TargetName(target);
    EXPECT_EQ(name, fei4::vectorTargetName()) << "dispatch follows the forced target";
    body(name);
  }
  hwy::SetSupportedTargetsForTest(0);
}

const std::vector<std::pair<std::string, Bytes>>& streams() {
  static const std::vector<std::pair<std::string, Bytes>> all = [] {
    std::vector<std::pair<std::string, Bytes>> s;
    s.emplace_back("recorded-like", recordedLike(5000, 1));
    s.emplace_back("every first byte", everyFirstByte(2));
    s.emplace_back("random bytes", randomBytes(30001, 3));
    Bytes headers, noHits, edges;
    for (std::uint32_t i = 0; i < 700; ++i) addRecord(headers, dataHeader(i & 1, i % 32, (i * 37) % 1024));
    for (std::uint32_t i = 0; i < 700; ++i) addRecord(noHits, hitRecord(1 + i % 80, 1 + i % 336, 15, 15));
    for (std::uint32_t i = 0; i < 700; ++i) {
      // Extreme fields: column 0 and 127 (116-119 read as non-hit), rows 0 and 511, ToT 14 and 15.
      addRecord(edges, hitRecord((i % 2) * 127, (i % 3 == 0) ? 511 : 0, 14 + i % 2, 15 - i % 2));
      if (i % 7 == 0) addRecord(edges, 0xE80000u | (i % 8) << 16 | 0xFFFFu);
    }
    s.emplace_back("only data headers", headers);
    s.emplace_back("hit records without hits", noHits);
    s.emplace_back("extreme fields", edges);
    return s;
  }();
  return all;
}

TEST(RecordBatchRows, MatchTheDecoderFieldByFieldButReadDataHeadersInTheChipLayout) {
  testsupport::VerbosityScope quiet(0);  // undefined records would print an error line each
  const std::uint8_t thirdBytes[] = {0x00, 0x01, 0x0F, 0x10, 0x7F, 0x80, 0xEF, 0xF0, 0xFE, 0xFF};
  Bytes bytes;
  for (std::uint32_t first = 0; first < 256; ++first) {
    for (std::uint32_t second = 0; second < 256; ++second) {
      for (std::uint8_t third : thirdBytes) addRecord(bytes, first << 16 | second << 8 | third);
    }
  }
  std::vector<DecodedRecord> rows(bytes.size() / 3);
  ASSERT_EQ(rows.size(), fei4::decodeRows(bytes.data(), bytes.size(), rows.data()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Decoder d;
    d.decode(reinterpret_cast<const char*>(bytes.data() + 3 * i));
    const DecodedRecord& r = rows[i];
    const std::uint32_t word = r.word;
    SCOPED_TRACE(::testing::Message() << "record 0x" << std::hex << word);
    ASSERT_EQ(word, std::uint32_t{bytes[3 * i]} << 16 | std::uint32_t{bytes[3 * i + 1]} << 8 | bytes[3 * i + 2]);
    ASSERT_EQ(r.header, d.mRecordHeader);
    // Each kind's own fields from the Decoder, every other field 0.
    DecodedRecord e{};
    e.word = word;
    e.header = r.header;
    if (d.mRecordHeader != 29) {
      e.kind = static_cast<std::uint8_t>(RecordKind::Hit);
      e.column = static_cast<std::uint8_t>(d.mColumn);
      e.row = d.mRow;
      e.tot_top = static_cast<std::uint8_t>(d.mToTTop);
      e.tot_bottom = static_cast<std::uint8_t>(d.mToTBottom);
    } else {
      e.record_type = static_cast<std::uint8_t>(d.mRecordType);
      switch (d.mRecordType) {
        case 1:
          e.kind = static_cast<std::uint8_t>(RecordKind::DataHeader);
          e.flag = static_cast<std::uint8_t>(word >> 15 & 1);
          e.trigger_id = static_cast<std::uint8_t>(word >> 10 & 0x1F);
          e.bcid = static_cast<std::uint16_t>(word & 0x3FF);
          // The Decoder's own, narrower fields: the low bits of the same word.
          ASSERT_EQ(d.mTriggerID, word >> 8 & 0xF);
          ASSERT_EQ(d.mBCID, word & 0xFF);
          break;
        case 2:
          e.kind = static_cast<std::uint8_t>(RecordKind::Address);
          e.reg_type = static_cast<std::uint8_t>(d.mRegType);
          e.address = d.mAddress;
          break;
        case 4:
          e.kind = static_cast<std::uint8_t>(RecordKind::Value);
          e.value = d.mValue;
          break;
        case 7:
          e.kind = static_cast<std::uint8_t>(RecordKind::Service);
          e.service_code = static_cast<std::uint8_t>(d.mServiceCode);
          e.service_data = d.mServiceData;
          break;
        default:
          e.kind = static_cast<std::uint8_t>(RecordKind::Undefined);
      }
    }
    ASSERT_EQ(0, std::memcmp(&e, &r, sizeof e));
  }
}

TEST(RecordBatchRows, LayOutWithoutPaddingForANumPyDtype) {
  EXPECT_EQ(24u, sizeof(DecodedRecord));
  EXPECT_EQ(0u, offsetof(DecodedRecord, word));
  EXPECT_EQ(4u, offsetof(DecodedRecord, kind));
  EXPECT_EQ(6u, offsetof(DecodedRecord, row));
  EXPECT_EQ(12u, offsetof(DecodedRecord, bcid));
  EXPECT_EQ(20u, offsetof(DecodedRecord, service_data));
  EXPECT_EQ(23u, offsetof(DecodedRecord, header));
  // A cut record at the end is not read.
  const std::uint8_t bytes[] = {0xE9, 0x84, 0x05, 0xEC};
  DecodedRecord rows[2] = {};
  EXPECT_EQ(1u, fei4::decodeRows(bytes, sizeof bytes, rows));
  EXPECT_EQ(1, rows[0].trigger_id);
  EXPECT_EQ(5, rows[0].bcid);
  EXPECT_EQ(1, rows[0].flag);
}

// A stream worked by hand from the chip's record layout.
TEST(HitDecoderPaths, SplitHitsAndEventsAsTheChipLaysThemOut) {
  Bytes bytes;
  addRecord(bytes, hitRecord(7, 9, 3, 15));        // before any header: event 0; second pixel no hit
  addRecord(bytes, dataHeader(0, 17, 1000));       // event 1
  addRecord(bytes, hitRecord(80, 335, 14, 0));     // both pixels: ToT 14 (a small hit) and 0
  addRecord(bytes, 0xEF0000u | 14u << 10 | 5u);    // service record, code 14
  addRecord(bytes, hitRecord(2, 336, 15, 15));     // no hit in either pixel
  addRecord(bytes, 0xEB1234u);                     // undefined
  addRecord(bytes, dataHeader(1, 31, 1023));       // event 2
  addRecord(bytes, 0xEC8001u);                     // value record
  addRecord(bytes, 0xEA0003u);                     // address record
  addRecord(bytes, hitRecord(1, 1, 15, 2));        // only the second pixel, row 2
  using HitRow = std::tuple<std::uint64_t, unsigned, unsigned, unsigned>;
  const std::vector<HitRow> hits = {{0, 7, 9, 3}, {1, 80, 335, 14}, {1, 80, 336, 0}, {2, 1, 2, 2}};
  const std::vector<HitRow> events = {{0, 0, 0, 0}, {1, 17, 1000, 0}, {2, 31, 1023, 1}};
  for (const DecodePath path : {DecodePath::Scalar, DecodePath::Vector}) {
    const StreamResult r = decodeInPieces(path, bytes);
    EXPECT_EQ(hits, r.hits);
    EXPECT_EQ(events, r.events);
    EXPECT_EQ(4u, r.counts.of(RecordKind::Hit));
    EXPECT_EQ(2u, r.counts.of(RecordKind::DataHeader));
    EXPECT_EQ(1u, r.counts.of(RecordKind::Service));
    EXPECT_EQ(1u, r.counts.of(RecordKind::Value));
    EXPECT_EQ(1u, r.counts.of(RecordKind::Address));
    EXPECT_EQ(1u, r.counts.of(RecordKind::Undefined));
    EXPECT_EQ(1u, r.counts.serviceCodes[14]);
    EXPECT_EQ(4u, r.counts.hits);
  }
}

TEST(HitDecoderPaths, EveryVectorTargetGivesThePortableResult) {
  for (const auto& stream : streams()) {
    // Named copies of the pair's parts: a lambda cannot capture structured bindings in C++17.
    const std::string& name = stream.first;
    const Bytes& bytes = stream.second;
    const StreamResult expected = decodeInPieces(DecodePath::Scalar, bytes);
    // Every length up to a few groups, then the whole stream: every tail.
    forEachVectorTarget([&](const std::string& target) {
      for (std::size_t size = 0; size < 200 && size <= bytes.size(); ++size) {
        const Bytes head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
        expectSame(decodeInPieces(DecodePath::Scalar, head), decodeInPieces(DecodePath::Vector, head),
                   name + ", first " + std::to_string(size) + " bytes, " + target);
      }
      expectSame(expected, decodeInPieces(DecodePath::Vector, bytes), name + ", " + target);
    });
  }
}

TEST(HitDecoderPaths, AStreamCutAnywhereGivesWhatItGivesWhole) {
  const Bytes bytes = recordedLike(300, 7);
  const StreamResult whole = decodeInPieces(DecodePath::Scalar, bytes);
  for (const DecodePath path : {DecodePath::Scalar, DecodePath::Vector}) {
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      expectSame(whole, decodeInPieces(path, bytes, {cut}), "cut at " + std::to_string(cut));
    }
    // Many small pieces: events and records span several buffers.
    std::mt19937 random(11);
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < bytes.size(); at += random() % 40) cuts.push_back(at);
    expectSame(whole, decodeInPieces(path, bytes, cuts), "many pieces");
  }
}

TEST(HitDecoderPaths, BuffersTooSmallAreRefusedWithAMessage) {
  const Bytes bytes = recordedLike(100, 5);
  std::vector<Hit> hits(10);
  std::vector<EventHeader> events(fei4::eventCapacityFor(bytes.size()));
  fei4::HitBatch batch;
  batch.hits = hits.data();
  batch.hitCapacity = hits.size();
  batch.events = events.data();
  batch.eventCapacity = events.size();
  HitDecoder decoder;
  try {
    decoder.decode(bytes.data(), bytes.size(), batch);
    FAIL() << "a hit buffer of 10 entries was taken for 100 records";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("hit buffer holds 10 entries"), std::string::npos) << e.what();
  }
  EXPECT_EQ(0u, decoder.eventNumber()) << "a refused buffer leaves the stream as it was";
}

TEST(PixelHistogram, CountsWhatTheDataPathEmits) {
  for (const auto& [name, bytes] : streams()) {
    const StreamResult r = decodeInPieces(DecodePath::Scalar, bytes);
    fei4::PixelHistogram histogram;
    histogram.fill(bytes.data(), bytes.size());
    std::vector<std::uint32_t> expected(81 * 337, 0);
    std::uint64_t outside = 0;
    for (const auto& [event, column, row, tot] : r.hits) {
      if (column >= 1 && column <= 80 && row >= 1 && row <= 336) ++expected[column * 337 + row];
      else ++outside;
    }
    bool same = true;
    for (int column = 1; column <= 80; ++column) {
      for (int row = 1; row <= 336; ++row) same = same && expected[column * 337 + row] == histogram.occupancy(column, row);
    }
    EXPECT_TRUE(same) << name;
    EXPECT_EQ(outside, histogram.outsideMatrix()) << name;
    EXPECT_EQ(r.counts.hits, histogram.hits()) << name;
    for (std::size_t kind = 0; kind < fei4::kRecordKinds; ++kind) {
      EXPECT_EQ(r.counts.records[kind], histogram.records(static_cast<RecordKind>(kind))) << name;
    }
    EXPECT_EQ(0u, histogram.occupancy(0, 1));
    EXPECT_EQ(0u, histogram.occupancy(81, 1));
    histogram.clear();
    EXPECT_EQ(0u, histogram.hits());
  }
}

}  // namespace
