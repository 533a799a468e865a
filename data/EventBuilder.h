#ifndef DATA_EVENTBUILDER_H
#define DATA_EVENTBUILDER_H

// Events from the records of up to eight chips (the board's channels 0-7).
//
// An event is one trigger on one chip: the chip answers one LV1 with
// Trig_Count consecutive data headers (one per bunch crossing read out,
// LV1ID the same, BCID rising by one), each followed by that crossing's hit
// records. A data header starts a new event when its LV1ID differs from the
// event's, when its BCID does not follow the previous header's, or when the
// event already holds the chip's headers per trigger. An event is complete
// when the next one starts on its channel, or when finish() is called (end
// of a run, or the link has gone quiet).
//
// Numbering: the trigger number counts the triggers of one channel from 0;
// one LV1 sent to all chips of a board gives the same trigger number on
// each of them as long as none is lost. The event number counts complete
// events run-wide in the order they complete, so that the file's events
// table is sorted by it and a hit names its event by it.
//
// Streaming with bounded memory: records go in as they arrive, complete
// events come out in output() and the caller takes them away with
// clearOutput(). What stays is each channel's event in progress, capped at
// kMaxEventHits hits (more would mean a stream that is not what a chip
// sends; the excess is counted and the event flagged).
//
// The records are decoded by the batch decoder (data/RecordBatch.h); ToT
// codes become ToT by data/TotCode.h under each channel's HitDiscCnfg.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/RecordBatch.h"
#include "data/TotCalibration.h"

namespace fei4 {

constexpr int kChannels = 8;

// One pixel hit placed in its event.
struct EventHit {
  std::uint64_t event;    // run-wide event number
  std::uint64_t trigger;  // trigger number on its channel
  std::uint64_t cluster;  // run-wide cluster number, set by the Clusterer (kNoCluster before)
  float charge;           // electrons; NaN without a ToT calibration for the channel
  std::uint16_t row;      // 1..336
  std::uint8_t column;    // 1..80
  std::uint8_t tot;       // 25 ns units, 1..16
  std::uint8_t relativeBcid;  // BCID minus the BCID of the event's first data header, 0..15
  std::uint8_t lv1id;     // of the event's data headers
  std::uint8_t channel;   // 0..7
};
constexpr std::uint64_t kNoCluster = ~std::uint64_t{0};

// Why an event may not be what the chip meant to send.
enum EventFlag : std::uint8_t {
  kFewerHeaders = 1,   // fewer data headers than the channel's headers per trigger
  kHitsDropped = 2,    // more than kMaxEventHits hits: the rest counted, not kept
  kHeaderFlag = 4,     // a data header of the event had its flag bit (bit 15) set
};

struct BuiltEvent {
  std::uint64_t event;     // run-wide event number
  std::uint64_t trigger;   // trigger number on its channel
  std::uint64_t firstHit;  // run-wide index of its first hit (hits come in event order)
  std::uint32_t hits;      // hits kept
  std::uint16_t firstBcid; // BCID of its first data header
  std::uint8_t lv1id;
  std::uint8_t channel;
  std::uint8_t headers;    // data headers it holds
  std::uint8_t flags;      // EventFlag bits
};

// Complete events and their hits, in event-number order; the hits of
// events[i] are hits[events[i].firstHit - firstHit, + events[i].hits).
struct EventBlock {
  std::vector<BuiltEvent> events;
  std::vector<EventHit> hits;
  std::uint64_t firstHit = 0;  // run-wide index of hits[0]
};

struct ChannelSetup {
  int hitDiscConfig = 0;       // HitDiscCnfg of the chip, 0..3
  int headersPerTrigger = 16;  // Trig_Count, 0 meaning 16
  // Charge per pixel and ToT; not owned, must outlive the builder.
  const TotCalibration* calibration = nullptr;
};

struct BuilderCounts {
  std::uint64_t records = 0;
  std::uint64_t dataHeaders = 0;
  std::uint64_t hits = 0;                   // pixel hits kept in events
  std::uint64_t hitsBeforeFirstHeader = 0;  // no event to place them in
  std::uint64_t hitsOutsideMatrix = 0;      // column or row not on the chip
  std::uint64_t hitsOverEventLimit = 0;
  std::uint64_t serviceRecords = 0;
  std::uint64_t otherRecords = 0;           // address, value and undefined records
  std::uint64_t events = 0;                 // complete events
};

class EventBuilder {
 public:
  static constexpr std::size_t kMaxEventHits = std::size_t{16} * 80 * 336;

  explicit EventBuilder(DecodePath path = DecodePath::Vector);

  // Throws std::invalid_argument for a channel outside 0..7 or a setting
  // outside its range.
  void setChannel(int channel, const ChannelSetup& setup);
  // Records of one channel in the order the chip sent them; a record may be
  // cut at the end of one call and completed by the next of that channel.
  void add(int channel, const std::uint8_t* bytes, std::size_t size);
  // Completes every channel's event in progress.
  void finish();

  const EventBlock& output() const { return mOutput; }
  EventBlock& output() { return mOutput; }
  void clearOutput();
  const BuilderCounts& counts() const { return mCounts; }

 private:
  struct Channel {
    HitDecoder decoder;
    ChannelSetup setup;
    bool open = false;  // an event is in progress
    BuiltEvent current{};
    std::uint16_t lastBcid = 0;
    std::uint64_t nextTrigger = 0;
    std::vector<EventHit> hits;
  };

  void onHeader(Channel& channel, int number, const EventHeader& header);
  void onHit(Channel& channel, const Hit& hit);
  void complete(Channel& channel);
  static void checkChannel(int channel);

  std::array<Channel, kChannels> mChannels;
  HitBuffers mBuffers;
  EventBlock mOutput;
  BuilderCounts mCounts;
  std::uint64_t mNextEvent = 0;
  std::uint64_t mHitsOut = 0;  // hits of complete events so far: the next event's firstHit
};

}  // namespace fei4

#endif
