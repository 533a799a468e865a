/*
 * Builds per-chip events from raw record blocks. add() runs a channel's own HitDecoder over the
 * bytes into one shared batch, then walks that batch's events and hits in order. onHeader() either
 * extends the channel's open event or completes it and opens a new one. onHit() turns each decoded
 * hit into an EventHit held with that open event. complete() gives the event the next run-wide
 * number and appends it with its hits to mOutput. mOutput, mNextEvent and mHitsOut are shared by
 * all channels, so events from different channels interleave in the order they complete.
 * setChannel() should come before a channel's first add(), and finish() after its last.
 */
#include "data/EventBuilder.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace fei4 {

namespace {

constexpr std::uint16_t kBcidMask = 0x3FF;  // the data header's 10-bit BCID wraps at 1024

}  // namespace

EventBuilder::EventBuilder(DecodePath path) {
  // Each channel keeps its own decoder so a record cut at the end of one add() is completed by the
  // next add() of the same channel, not another's.
  for (Channel& channel : mChannels) channel.decoder = HitDecoder(path);
}

void EventBuilder::checkChannel(int channel) {
  if (channel < 0 || channel >= kChannels) {
    throw std::invalid_argument("EventBuilder: channel " + std::to_string(channel) + " is outside 0.." +
                                std::to_string(kChannels - 1));
  }
}

void EventBuilder::setChannel(int channel, const ChannelSetup& setup) {
  checkChannel(channel);
  if (setup.hitDiscConfig < 0 || setup.hitDiscConfig > 3) {
    throw std::invalid_argument("EventBuilder: HitDiscCnfg " + std::to_string(setup.hitDiscConfig) +
                                " is outside 0..3");
  }
  if (setup.headersPerTrigger < 0 || setup.headersPerTrigger > 16) {
    throw std::invalid_argument("EventBuilder: headers per trigger " + std::to_string(setup.headersPerTrigger) +
                                " is outside 0..16 (0 meaning 16)");
  }
  ChannelSetup kept = setup;
  // Storing 16 rather than 0 lets onHeader() compare the header count directly.
  if (kept.headersPerTrigger == 0) kept.headersPerTrigger = 16;
  mChannels[static_cast<std::size_t>(channel)].setup = kept;
}

void EventBuilder::add(int channel, const std::uint8_t* bytes, std::size_t size) {
  checkChannel(channel);
  Channel& state = mChannels[static_cast<std::size_t>(channel)];
  // One batch serves every channel: it is fully consumed before add() returns, and prepare() grows
  // it to fit `size`.
  HitBatch& batch = mBuffers.prepare(size);
  state.decoder.decode(bytes, size, batch);

  const RecordCounts& counts = batch.counts;
  for (std::uint64_t n : counts.records) mCounts.records += n;
  mCounts.serviceRecords += counts.of(RecordKind::Service);
  mCounts.otherRecords +=
      counts.of(RecordKind::Address) + counts.of(RecordKind::Value) + counts.of(RecordKind::Undefined);

  // events[0] continues what the channel had; events[k] opens with the
  // block's k-th data header. Hits come in order of their event index.
  std::size_t hit = 0;
  for (std::size_t k = 0; k < batch.eventCount; ++k) {
    // events[0] has no header in this block, so only k >= 1 goes through onHeader(); hits of
    // events[0] go to the channel's open event, or are counted as before the first header if none
    // is open.
    if (k > 0) onHeader(state, channel, batch.events[k]);
    for (; hit < batch.hitCount && batch.hits[hit].event == k; ++hit) onHit(state, batch.hits[hit]);
  }
}

void EventBuilder::onHeader(Channel& state, int number, const EventHeader& header) {
  ++mCounts.dataHeaders;
  BuiltEvent& event = state.current;
  // BCID must be the previous header's plus one modulo 1024, e.g. lastBcid 1023 then BCID 0 with
  // the same LV1ID continues the event while it holds fewer headers than the setup allows.
  const bool sameTrigger = state.open && header.lv1id == event.lv1id &&
                           header.bcid == ((state.lastBcid + 1u) & kBcidMask) &&
                           event.headers < state.setup.headersPerTrigger;
  if (!sameTrigger) {
    // complete() reads state.current and state.hits, so it must run before they are reset for the
    // new event.
    if (state.open) complete(state);
    event = BuiltEvent{};
    event.trigger = state.nextTrigger++;
    event.firstBcid = header.bcid;
    event.lv1id = header.lv1id;
    event.channel = static_cast<std::uint8_t>(number);
    state.open = true;
  }
  ++event.headers;
  if (header.flag) event.flags |= kHeaderFlag;
  // Kept for the next header's continuity test and for each following hit's relativeBcid.
  state.lastBcid = header.bcid;
}

void EventBuilder::onHit(Channel& state, const Hit& hit) {
  if (!state.open) {
    ++mCounts.hitsBeforeFirstHeader;
    return;
  }
  if (hit.column < 1 || hit.column > TotCalibration::kColumns || hit.row < 1 || hit.row > TotCalibration::kRows) {
    ++mCounts.hitsOutsideMatrix;
    return;
  }
  // At the cap the hit is counted and the event flagged, but still stays open and keeps receiving
  // headers.
  if (state.hits.size() >= kMaxEventHits) {
    ++mCounts.hitsOverEventLimit;
    state.current.flags |= kHitsDropped;
    return;
  }
  const BuiltEvent& event = state.current;
  const int tot = totOfCode(hit.tot, state.setup.hitDiscConfig);
  EventHit out{};
  out.trigger = event.trigger;
  out.cluster = kNoCluster;
  // No calibration gives NaN, so uncalibrated charges cannot be mistaken for zero.
  out.charge = state.setup.calibration != nullptr ? state.setup.calibration->charge(hit.column, hit.row, tot)
                                                   : std::numeric_limits<float>::quiet_NaN();
  out.row = hit.row;
  out.column = hit.column;
  out.tot = static_cast<std::uint8_t>(tot);
  // Masked to 10 bits so it survives the BCID wrap, e.g. firstBcid 1022 and lastBcid 3 give 5.
  out.relativeBcid = static_cast<std::uint8_t>((state.lastBcid - event.firstBcid) & kBcidMask);
  out.lv1id = event.lv1id;
  out.channel = event.channel;
  state.hits.push_back(out);
}

void EventBuilder::complete(Channel& state) {
  BuiltEvent& event = state.current;
  // Numbers are given at completion, not when the event opens, so output is in completion order
  // across channels.
  event.event = mNextEvent++;
  event.firstHit = mHitsOut;
  event.hits = static_cast<std::uint32_t>(state.hits.size());
  if (event.headers < state.setup.headersPerTrigger) event.flags |= kFewerHeaders;
  // An empty block takes its firstHit from the next hit to be written, keeping the firstHit
  // arithmetic of EventBlock valid.
  if (mOutput.events.empty() && mOutput.hits.empty()) mOutput.firstHit = mHitsOut;
  // Hits learn their event number only now, since it did not exist while the event was open.
  for (EventHit& hit : state.hits) hit.event = event.event;
  mOutput.events.push_back(event);
  mOutput.hits.insert(mOutput.hits.end(), state.hits.begin(), state.hits.end());
  mHitsOut += state.hits.size();
  mCounts.hits += state.hits.size();
  ++mCounts.events;
  state.hits.clear();
  // With open false, the next data header starts a new event and later hits until then are counted
  // as before a header.
  state.open = false;
}

void EventBuilder::finish() {
  for (Channel& state : mChannels) {
    if (state.open) complete(state);
  }
}

void EventBuilder::clearOutput() {
  mOutput.events.clear();
  mOutput.hits.clear();
  // The next block's hits start where the run's hit count stands, so their indices continue across
  // clearOutput().
  mOutput.firstHit = mHitsOut;
}

}  // namespace fei4
