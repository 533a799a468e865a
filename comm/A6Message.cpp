/*
 * Fills and prints the fixed 1024-byte message image. Constructors zero it, payload writes go
 * through packet_image::putPayload at offset 0 or at the current size, and dump shows the header
 * fields and then the wire bytes.
 */
#include "comm/A6Message.h"

#include <cstring>

#include "comm/PacketImage.h"

A6Message::A6Message() { clear(); }

A6Message::A6Message(int type) {
  clear();
  mType = static_cast<std::uint8_t>(type);
}

A6Message::~A6Message() = default;

int A6Message::setPayload(const char* data, int length) {
  return packet_image::putPayload(mPayload, mPayloadSize, 0, data, length);
}

int A6Message::appendPayload(const char* data, int length) {
  // Writing at the current length means the 255-byte limit counts the bytes already held.
  return packet_image::putPayload(mPayload, mPayloadSize, mPayloadSize, data, length);
}

void A6Message::clearPayload() {
  // Only the used payload bytes are zeroed; type and command ID stay.
  std::memset(mPayload, 0, mPayloadSize);
  mPayloadSize = 0;
}

// Zeroing the whole object works because it is only four byte fields filling the image.
void A6Message::clear() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

void A6Message::dump(std::ostream& out) const {
  out << "--- A6Message Contents ---" << std::endl;
  out << "  Message Type  : " << type() << std::endl;
  out << "  Command ID    : " << commandID() << std::endl;
  out << "  Payload size  : " << payloadSize() << std::endl;
  out << "  packet size   : " << packetSize() << std::endl;
  packet_image::dumpRows(out, data(), kImageSize, packetSize());
  out << std::endl;
}
