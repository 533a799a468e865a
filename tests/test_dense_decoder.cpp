// Dense messages to hits per channel: every channel decoded as its own
// stream gives what the batch decoder gives on that channel's records
// alone, however the messages are cut; what is not a dense message is
// refused before anything is decoded.
#include "data/DenseDecoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Hits {
  std::vector<std::uint64_t> hits;  // (column, row, tot, stream-wide event) packed
  std::uint64_t records = 0;

  void add(const fei4::HitBatch& batch) {
    for (std::size_t i = 0; i < batch.hitCount; ++i) {
      const fei4::Hit& h = batch.hits[i];
      // The event is offset by the batch's firstEvent, so numbering runs on across decode calls.
      // Column, row and tot are shifted to bits 56, 40 and 32, which leaves the low 32 bits for
      // the event.
      hits.push_back(std::uint64_t{h.column} << 56 | std::uint64_t{h.row} << 40 | std::uint64_t{h.tot} << 32 |
                     (batch.firstEvent + h.event));
    }
    // Every entry of counts.records is summed, so records ends up as the total over all entries of
    // every batch added.
    for (const std::uint64_t n : batch.counts.records) records += n;
  }
};

// Records of all kinds for eight chips, in dense messages of 1 to 85
// records, the channels interleaved.
struct Messages {
  // The full interleaved byte stream, headers included, as a decoder receives it.
  Bytes wire;
  // For each channel, that channel's 3-byte records alone, without headers, in the order they were
  // written. This is the reference input for the batch decoder.
  std::array<Bytes, fei4::dense::kChannels> records;
};

// The fixed seed makes every run produce the same 60 messages. Each message goes to a random
// channel from 0 to 7.
Messages randomMessages(std::uint32_t seed) {
  std::mt19937 random(seed);
  Messages m;
  for (int message = 0; message < 60; ++message) {
    const std::uint8_t channel = static_cast<std::uint8_t>(random() % 8);
    // Every seventh message (0, 7, 14, …) takes the full 85 records, so a length byte of 3 × 85 =
    // 255, the largest one byte holds, always occurs. The others take 1 to 85.
    const std::size_t k = message % 7 == 0 ? 85 : 1 + random() % 85;
    // Header bytes: 0xDA, the channel, then the payload length in bytes, three per record.
    m.wire.insert(m.wire.end(), {0xDA, channel, static_cast<std::uint8_t>(3 * k)});
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint32_t roll = random() % 100;
      std::uint32_t word = 0;
      // About 80 of every 100 rolls give a value of 1 to 80 from bit 17 up, 1 to 336 in bits 8 to
      // 16, and a random low byte. About 12 give 0xE9 with 16 random bits. The rest give a third
      // byte from 0xE8 to 0xEF.
      if (roll < 80) word = (1 + random() % 80) << 17 | (1 + random() % 336) << 8 | (random() & 0xFF);
      else if (roll < 92) word = 0xE90000u | (random() & 0xFFFF);
      else word = 0xE80000u | (random() % 8) << 16 | (random() & 0xFFFF);
      // The word is split high byte first, and the same three bytes go to the wire and to the
      // channel's reference.
      const Bytes record = {static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 8),
                            static_cast<std::uint8_t>(word)};
      m.wire.insert(m.wire.end(), record.begin(), record.end());
      m.records[channel].insert(m.records[channel].end(), record.begin(), record.end());
    }
  }
  return m;
}

TEST(DenseDecoder, EachChannelDecodesAsItsOwnStreamWhereverTheMessagesAreCut) {
  const Messages m = randomMessages(7);
  std::array<Hits, fei4::dense::kChannels> expected;
  for (std::size_t c = 0; c < fei4::dense::kChannels; ++c) {
    // A fresh scalar decoder per channel, fed that channel's records in one call, so no decoder
    // state carries over from another channel.
    fei4::HitDecoder alone(fei4::DecodePath::Scalar);
    fei4::HitBuffers buffers;
    alone.decode(m.records[c].data(), m.records[c].size(), buffers.prepare(m.records[c].size()));
    expected[c].add(buffers.batch());
  }
  // Both decode paths are checked against the same scalar reference.
  for (const fei4::DecodePath path : {fei4::DecodePath::Vector, fei4::DecodePath::Scalar}) {
    // A piece of 1 cuts every header and record. The whole wire as one piece needs no carry-over.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{100}, std::size_t{257}, std::size_t{1000}, m.wire.size()}) {
      fei4::DenseDecoder decoder(path);
      std::array<Hits, fei4::dense::kChannels> got;
      std::array<Bytes, fei4::dense::kChannels> records;
      Bytes pending;  // a message cut at the end of a piece, handed again with the next
      for (std::size_t from = 0; from < m.wire.size(); from += piece) {
        pending.insert(pending.end(), m.wire.begin() + static_cast<long>(from),
                       m.wire.begin() + static_cast<long>(std::min(m.wire.size(), from + piece)));
        // decode returns how many leading bytes it took. The untaken tail stays in pending and is
        // handed again with the next piece.
        const std::size_t taken = decoder.decode(pending.data(), pending.size());
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(taken));
        for (std::size_t c = 0; c < fei4::dense::kChannels; ++c) {
          // batch(c) and records(c) are read after every call and appended, so the comparisons
          // pass only if each call exposes just what it decoded itself.
          got[c].add(decoder.batch(c));
          // records(c) points at recordCount(c) records of three bytes each.
          records[c].insert(records[c].end(), decoder.records(c), decoder.records(c) + 3 * decoder.recordCount(c));
        }
      }
      // Once the last piece arrives, every byte must have been taken.
      EXPECT_TRUE(pending.empty());
      for (std::size_t c = 0; c < fei4::dense::kChannels; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c) + ", pieces of " + std::to_string(piece));
        EXPECT_EQ(records[c], m.records[c]);
        EXPECT_EQ(got[c].hits, expected[c].hits);
        // The summed counts must equal the record bytes divided by 3, so records of every kind are
        // counted.
        EXPECT_EQ(got[c].records, m.records[c].size() / 3);
      }
    }
  }
}

TEST(DenseDecoder, RefusesWhatIsNotADenseMessageAndDecodesNothingOfTheCall) {
  struct Case {
    Bytes bad;
    const char* said;
  };
  // The good message is 9 bytes long, so the bad one starts at byte 9, the offset the error text
  // must name.
  const Bytes good = {0xDA, 2, 6, 0xE9, 0x00, 0x01, 0x02, 0x03, 0x45};  // a data header and a hit record
  // The announced lengths here are 4, which is not a multiple of three, and 0.
  for (const Case& c : {Case{{0xEA, 0, 3, 1, 2, 3}, "does not begin with 0xDA"}, Case{{0xDA, 8, 3, 1, 2, 3}, "names channel 8"},
                        Case{{0xDA, 1, 4, 1, 2, 3, 4}, "announces 4 bytes"}, Case{{0xDA, 1, 0}, "announces 0 bytes"}}) {
    fei4::DenseDecoder decoder;
    Bytes wire = good;
    wire.insert(wire.end(), c.bad.begin(), c.bad.end());
    try {
      // The good message sits in the same buffer ahead of the bad one, yet the whole call must
      // throw.
      decoder.decode(wire.data(), wire.size());
      ADD_FAILURE() << "no error for " << c.said;
    } catch (const std::invalid_argument& e) {
      // The offset is counted from the start of the buffer handed to decode.
      EXPECT_NE(std::string(e.what()).find("at byte 9 " + std::string(c.said)), std::string::npos) << e.what();
    }
    // Nothing from the good message may be kept: channel 2's record count and event number stay 0.
    EXPECT_EQ(decoder.recordCount(2), 0u) << c.said;
    EXPECT_EQ(decoder.eventNumber(2), 0u) << c.said;
    // The good message alone still decodes afterwards.
    EXPECT_EQ(decoder.decode(good.data(), good.size()), good.size());
    EXPECT_EQ(decoder.batch(2).hitCount, 2u);
    // The data header record moves channel 2's event number from 0 to 1.
    EXPECT_EQ(decoder.eventNumber(2), 1u);
  }
}

}  // namespace
