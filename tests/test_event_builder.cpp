// The event builder on synthetic record streams: several channels and
// triggers, fed in pieces that cut records; where one trigger ends and the
// next begins; ToT and charge of each hit; what it counts instead of keeping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "data/EventBuilder.h"
#include "tests/support/RecordStream.h"

namespace {

using fei4::BuiltEvent;
using fei4::ChannelSetup;
using fei4::EventBuilder;
using fei4::EventHit;
using fei4::testing::RecordStream;

// Everything a builder gave, gathered over its blocks.
struct Gathered {
  std::vector<BuiltEvent> events;
  std::vector<EventHit> hits;
};

void drain(EventBuilder& builder, Gathered& into) {
  const fei4::EventBlock& block = builder.output();
  EXPECT_EQ(block.firstHit, into.hits.size());
  into.events.insert(into.events.end(), block.events.begin(), block.events.end());
  into.hits.insert(into.hits.end(), block.hits.begin(), block.hits.end());
  builder.clearOutput();
}

// The two chips of a module answer three LV1s each (Trig_Count 4). Their
// streams go in alternately in pieces of 7 bytes, so records are cut
// between calls, and blocks are taken out after every piece.
TEST(EventBuilder, TwoChannelsThreeTriggersInCutPieces) {
  RecordStream chip0, chip5;
  for (unsigned t = 0; t < 3; ++t) {
    const unsigned bcid = 1020 + 40 * t;  // the first trigger's BCIDs wrap past 1023
    chip0.header(t, bcid).hit(1, 1, 0).header(t, bcid + 1).header(t, bcid + 2).hit(80, 335, 13, 2).header(t, bcid + 3);
    chip5.header(t + 7, bcid + 500).header(t + 7, bcid + 501).hit(40, 200, 15, 14).header(t + 7, bcid + 502)
        .service(14, 3).header(t + 7, bcid + 503).hit(2, 9, 5);
  }
  EventBuilder builder;
  builder.setChannel(0, ChannelSetup{0, 4, nullptr});
  builder.setChannel(5, ChannelSetup{2, 4, nullptr});
  Gathered got;
  const auto& a = chip0.bytes();
  const auto& b = chip5.bytes();
  for (std::size_t at = 0; at < std::max(a.size(), b.size()); at += 7) {
    if (at < a.size()) builder.add(0, a.data() + at, std::min<std::size_t>(7, a.size() - at));
    if (at < b.size()) builder.add(5, b.data() + at, std::min<std::size_t>(7, b.size() - at));
    drain(builder, got);
  }
  // The last trigger of each chip is still open: its hits may yet come.
  EXPECT_EQ(got.events.size(), 4u);
  builder.finish();
  drain(builder, got);
  ASSERT_EQ(got.events.size(), 6u);

  std::vector<std::uint64_t> triggersOf[8];
  for (std::size_t i = 0; i < got.events.size(); ++i) {
    const BuiltEvent& e = got.events[i];
    EXPECT_EQ(e.event, i);
    EXPECT_EQ(e.headers, 4);
    EXPECT_EQ(e.flags, 0);
    triggersOf[e.channel].push_back(e.trigger);
    EXPECT_EQ(e.lv1id, e.channel == 0 ? e.trigger : e.trigger + 7);
    EXPECT_EQ(e.hits, e.channel == 0 ? 3u : 2u);
  }
  EXPECT_EQ(triggersOf[0], (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(triggersOf[5], (std::vector<std::uint64_t>{0, 1, 2}));

  // Each hit in its event's rows, named by it; relative BCID counts the
  // headers before it (across the BCID wrap too); ToT under each
  // channel's HitDiscCnfg.
  ASSERT_EQ(got.hits.size(), 15u);
  for (const BuiltEvent& e : got.events) {
    const EventHit& first = got.hits[e.firstHit];
    const EventHit& second = got.hits[e.firstHit + 1];
    for (std::uint32_t i = 0; i < e.hits; ++i) {
      const EventHit* h = &got.hits[e.firstHit + i];
      EXPECT_EQ(h->event, e.event);
      EXPECT_EQ(h->trigger, e.trigger);
      EXPECT_EQ(h->channel, e.channel);
      EXPECT_EQ(h->lv1id, e.lv1id);
      EXPECT_TRUE(std::isnan(h->charge));
      EXPECT_EQ(h->cluster, fei4::kNoCluster);
    }
    if (e.channel == 0) {
      EXPECT_EQ(e.firstBcid, (1020u + 40u * e.trigger) & 0x3FFu);
      EXPECT_EQ((std::vector<int>{first.column, first.row, first.tot, first.relativeBcid}),
                (std::vector<int>{1, 1, 1, 0}));
      // Code 13 with HitDiscCnfg 0 is ToT 14; the bottom pixel's code 2
      // is ToT 3 one row further.
      const EventHit& third = got.hits[e.firstHit + 2];
      EXPECT_EQ((std::vector<int>{second.column, second.row, second.tot, second.relativeBcid}),
                (std::vector<int>{80, 335, 14, 2}));
      EXPECT_EQ((std::vector<int>{third.column, third.row, third.tot, third.relativeBcid}),
                (std::vector<int>{80, 336, 3, 2}));
    } else {
      // HitDiscCnfg 2: code 14 (a small hit) is ToT 2, code 5 is ToT 8.
      EXPECT_EQ((std::vector<int>{first.column, first.row, first.tot, first.relativeBcid}),
                (std::vector<int>{40, 201, 2, 1}));
      EXPECT_EQ((std::vector<int>{second.column, second.row, second.tot, second.relativeBcid}),
                (std::vector<int>{2, 9, 8, 3}));
    }
  }
  const fei4::BuilderCounts& counts = builder.counts();
  EXPECT_EQ(counts.dataHeaders, 24u);
  EXPECT_EQ(counts.serviceRecords, 3u);
  EXPECT_EQ(counts.hits, 15u);
  EXPECT_EQ(counts.records, 39u);
}

// The chip's ToT coding under each HitDiscCnfg: codes 0..13 are
// ToT - HitDiscCnfg - 1, code 14 a hit at or under HitDiscCnfg, capped at 16.
TEST(TotCode, EachHitDiscConfigSetting) {
  struct Case {
    int code, hitDiscConfig, tot;
  };
  for (const Case& c : {Case{0, 0, 1}, Case{13, 0, 14}, Case{14, 0, 1}, Case{0, 1, 2}, Case{13, 1, 15},
                        Case{14, 1, 1}, Case{0, 2, 3}, Case{13, 2, 16}, Case{14, 2, 2}, Case{13, 3, 16},
                        Case{14, 3, 3}}) {
    EXPECT_EQ(fei4::totOfCode(c.code, c.hitDiscConfig), c.tot) << "code " << c.code << ", HitDiscCnfg "
                                                               << c.hitDiscConfig;
  }
}

// Where one trigger ends: a new LV1ID, a BCID that does not follow, or a
// full set of headers; what is short of a full set is flagged.
TEST(EventBuilder, TriggerBoundaries) {
  struct Case {
    const char* name;
    RecordStream stream;
    std::vector<int> headersPerEvent;
    std::vector<int> flags;
  };
  std::vector<Case> cases;
  cases.push_back({"new LV1ID", RecordStream().trigger(1, 100, 2).trigger(2, 102, 2), {2, 2}, {0, 0}});
  cases.push_back({"BCID jump", RecordStream().trigger(1, 100, 2).trigger(1, 110, 2), {2, 2}, {0, 0}});
  cases.push_back({"full set", RecordStream().trigger(1, 100, 4), {2, 2}, {0, 0}});
  cases.push_back({"short trigger", RecordStream().trigger(3, 7, 1).trigger(4, 8, 2), {1, 2},
                   {fei4::kFewerHeaders, 0}});
  cases.push_back({"flagged header", RecordStream().header(5, 9).header(5, 10, true), {2}, {fei4::kHeaderFlag}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventBuilder builder;
    builder.setChannel(2, ChannelSetup{0, 2, nullptr});
    builder.add(2, c.stream.bytes().data(), c.stream.bytes().size());
    builder.finish();
    std::vector<int> headers, flags;
    for (const BuiltEvent& e : builder.output().events) {
      headers.push_back(e.headers);
      flags.push_back(e.flags);
    }
    EXPECT_EQ(headers, c.headersPerEvent);
    EXPECT_EQ(flags, c.flags);
  }
}

TEST(EventBuilder, ChargeFromTheChannelsCalibration) {
  fei4::TotCalibration::Curve curve{};
  for (int tot = 0; tot <= fei4::kLargestTot; ++tot) curve[static_cast<std::size_t>(tot)] = 1000.0f * static_cast<float>(tot);
  fei4::TotCalibration calibration(curve);
  fei4::TotCalibration::Curve special = curve;
  special[5] = 4321.0f;
  ASSERT_TRUE(calibration.setPixel(7, 8, special));
  EXPECT_FALSE(calibration.setPixel(81, 8, special));

  EventBuilder builder;
  builder.setChannel(1, ChannelSetup{0, 1, &calibration});
  const RecordStream s = RecordStream().header(0, 0).hit(7, 7, 4, 4);
  builder.add(1, s.bytes().data(), s.bytes().size());
  builder.add(0, s.bytes().data(), s.bytes().size());  // channel 0 has none
  builder.finish();
  std::vector<float> charges[2];
  for (const EventHit& hit : builder.output().hits) charges[hit.channel].push_back(hit.charge);
  ASSERT_EQ(charges[1].size(), 2u);
  EXPECT_FLOAT_EQ(charges[1][0], 5000.0f);  // (7, 7) ToT 5 on the common curve
  EXPECT_FLOAT_EQ(charges[1][1], 4321.0f);  // (7, 8) its own
  ASSERT_EQ(charges[0].size(), 2u);
  EXPECT_TRUE(std::isnan(charges[0][0]) && std::isnan(charges[0][1]));
}

TEST(EventBuilder, CountsWhatItCannotPlace) {
  EventBuilder builder;
  // Hits before any data header; a column of 0 and of 81; row 337 from a
  // record of row 336 whose second pixel is hit.
  const RecordStream s = RecordStream().hit(3, 3, 1).header(0, 0).hit(0, 5, 1).hit(81, 5, 1).hit(4, 336, 1, 1);
  builder.add(0, s.bytes().data(), s.bytes().size());
  builder.finish();
  const fei4::BuilderCounts& counts = builder.counts();
  EXPECT_EQ(counts.hitsBeforeFirstHeader, 1u);
  EXPECT_EQ(counts.hitsOutsideMatrix, 3u);
  EXPECT_EQ(counts.hits, 1u);
  ASSERT_EQ(builder.output().events.size(), 1u);
  EXPECT_EQ(builder.output().events[0].hits, 1u);
}

// A stream that is not what a chip sends (far more hits than one trigger
// can hold) cannot make an event grow without end.
TEST(EventBuilder, AnEventStopsGrowingAtItsLimit) {
  RecordStream s;
  s.header(0, 0);
  const std::size_t records = EventBuilder::kMaxEventHits / 2 + 1;  // two pixels each
  for (unsigned i = 0; i < records; ++i) s.hit(1 + i % 80, 1 + 2 * ((i / 80) % 168), 3, 3);
  s.header(1, 500).hit(5, 5, 3);
  EventBuilder builder;
  builder.add(0, s.bytes().data(), s.bytes().size());
  builder.finish();
  const auto& events = builder.output().events;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].hits, EventBuilder::kMaxEventHits);
  EXPECT_TRUE(events[0].flags & fei4::kHitsDropped);
  EXPECT_EQ(builder.counts().hitsOverEventLimit, 2u);
  // The next event starts afresh.
  EXPECT_EQ(events[1].hits, 1u);
  EXPECT_FALSE(events[1].flags & fei4::kHitsDropped);
}

TEST(EventBuilder, RefusesChannelsAndSettingsOutsideTheirRanges) {
  EventBuilder builder;
  const std::uint8_t record[3] = {0xE9, 0, 0};
  EXPECT_THROW(builder.add(8, record, 3), std::invalid_argument);
  EXPECT_THROW(builder.add(-1, record, 3), std::invalid_argument);
  EXPECT_THROW(builder.setChannel(0, ChannelSetup{4, 16, nullptr}), std::invalid_argument);
  EXPECT_THROW(builder.setChannel(0, ChannelSetup{0, 17, nullptr}), std::invalid_argument);
  EXPECT_NO_THROW(builder.setChannel(7, ChannelSetup{3, 0, nullptr}));
}

}  // namespace
