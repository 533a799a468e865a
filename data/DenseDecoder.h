#ifndef DATA_DENSEDECODER_H
#define DATA_DENSEDECODER_H

// The board's dense data messages (data/DATA_FORMAT.md) to hits, each
// channel (each chip) its own stream of events. A message's payload is
// whole records already, so the records of each channel are gathered out of
// the messages with one copy per message and then decoded in one pass per
// channel by the batch decoder (data/RecordBatch.h): the decoding runs at
// the batch decoder's speed whatever the messages' sizes.

#include <array>
#include <cstddef>
#include <cstdint>

#include "data/PlacedBuffer.h"
#include "data/RecordBatch.h"

namespace fei4 {

class DenseDecoder {
 public:
  explicit DenseDecoder(DecodePath path = DecodePath::Vector);

  // Decodes the whole dense messages at the start of bytes[0, size) and
  // returns the bytes they take; a message cut at the end is not taken
  // (hand it again with the bytes after it). A message that is not dense
  // (first byte not 0xDA, channel above 7, a length of no or not whole
  // records) throws std::invalid_argument naming its offset, and nothing of
  // this call is decoded.
  std::size_t decode(const std::uint8_t* bytes, std::size_t size);
  // Back to the start of a stream on every channel.
  void reset();

  // What the last decode() gave on one channel (0-7): its records, as
  // (channel, record) pairs in the order they came, and the batch decoder's
  // hits, events and counts of them (no records: no hits, events[0] the
  // event in progress).
  std::size_t recordCount(std::size_t channel) const { return mChannels.at(channel).count; }
  const std::uint8_t* records(std::size_t channel) const { return mChannels.at(channel).records.data(); }
  const HitBatch& batch(std::size_t channel) { return mChannels.at(channel).buffers.batch(); }
  // Stream-wide number of the event in progress on a channel.
  std::uint64_t eventNumber(std::size_t channel) const { return mChannels.at(channel).decoder.eventNumber(); }

 private:
  struct Channel {
    HitDecoder decoder;
    HitBuffers buffers;
    PlacedBuffer<std::uint8_t> records{kStaggerRecords};
    std::size_t count = 0;
  };
  std::array<Channel, dense::kChannels> mChannels;
};

}  // namespace fei4

#endif
