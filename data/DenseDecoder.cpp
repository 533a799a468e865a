/*
 * Splits a buffer of dense messages by channel and decodes each channel's records with its own
 * decoder, which keeps its state across calls until reset. Records are gathered per channel for
 * the whole call and decoded once at its end. A malformed message throws std::invalid_argument,
 * and a message cut by the buffer's end is left unread; the return value is the bytes consumed.
 */
#include "data/DenseDecoder.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "data/ShortCopy.h"

namespace fei4 {

namespace {

std::string why(const std::uint8_t* message, std::size_t offset) {
  std::string text = "DenseDecoder::decode: the message at byte " + std::to_string(offset);
  if (message[0] != dense::kMessageType) return text + " does not begin with 0xDA (" + std::to_string(message[0]) + ")";
  if (message[1] >= dense::kChannels) return text + " names channel " + std::to_string(message[1]) + " (0-7)";
  return text + " announces " + std::to_string(message[2]) + " bytes, not 1 to 85 whole records";
}

}  // namespace

DenseDecoder::DenseDecoder(DecodePath path) {
  for (Channel& channel : mChannels) channel.decoder = HitDecoder(path);
}

void DenseDecoder::reset() {
  for (Channel& channel : mChannels) {
    channel.decoder.reset();
    channel.count = 0;
  }
}

std::size_t DenseDecoder::decode(const std::uint8_t* bytes, std::size_t size) {
  for (Channel& channel : mChannels) channel.count = 0;
  std::size_t at = 0;
  while (at + dense::kHeaderBytes <= size) {
    const std::uint8_t* message = bytes + at;
    const std::size_t length = message[2];
    if (at + dense::kHeaderBytes + length > size) break;
    if (message[0] != dense::kMessageType || message[1] >= dense::kChannels || length == 0 || length % kRecordBytes != 0) {
      // The counts are zeroed before the throw, so no channel keeps records from the failed call.
      for (Channel& channel : mChannels) channel.count = 0;
      throw std::invalid_argument(why(message, at));
    }
    Channel& channel = mChannels[message[1]];
    // Room for every record the call can bring, once: the copies then never
    // check.
    if (channel.count == 0) channel.records.reserve(size);
    detail::copyShort(channel.records.data() + kRecordBytes * channel.count, message + dense::kHeaderBytes, length);
    channel.count += length / kRecordBytes;
    at += dense::kHeaderBytes + length;
  }
  for (Channel& channel : mChannels) {
    const std::size_t recordBytes = kRecordBytes * channel.count;
    // Channels that received no records are still decoded, with zero bytes.
    channel.decoder.decode(channel.records.data(), recordBytes, channel.buffers.prepare(recordBytes));
  }
  return at;
}

}  // namespace fei4
