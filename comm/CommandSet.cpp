/*
 * Builds and prints the register-protocol packet image. Construction and clear zero the whole
 * 1024-byte object. The address is packed big-endian into four header bytes. Payload edits go
 * through packet_image::putPayload at offset 0 or at the current size. dump prints the header
 * fields, then the wire bytes.
 */
#include "comm/CommandSet.h"

#include <cstring>

#include "comm/PacketImage.h"

CommandSet::CommandSet() { clear(); }

CommandSet::CommandSet(int type) {
  // clear runs first so every byte other than the type starts at zero.
  clear();
  mType = static_cast<std::uint8_t>(type);
}

CommandSet::~CommandSet() = default;

unsigned int CommandSet::address() const {
  // Example: address bytes 0x12 0x34 0x56 0x78 give 0x12345678, whatever the host byte order.
  return (static_cast<unsigned int>(mAddress[0]) << 24) | (static_cast<unsigned int>(mAddress[1]) << 16) |
         (static_cast<unsigned int>(mAddress[2]) << 8) | static_cast<unsigned int>(mAddress[3]);
}

void CommandSet::setAddress(unsigned int address) {
  mAddress[0] = static_cast<std::uint8_t>(address >> 24);
  mAddress[1] = static_cast<std::uint8_t>(address >> 16);
  mAddress[2] = static_cast<std::uint8_t>(address >> 8);
  mAddress[3] = static_cast<std::uint8_t>(address);
}

int CommandSet::setPayload(const char* data, int length) {
  return packet_image::putPayload(mPayload, mPayloadSize, 0, data, length);
}

int CommandSet::appendPayload(const char* data, int length) {
  return packet_image::putPayload(mPayload, mPayloadSize, mPayloadSize, data, length);
}

void CommandSet::clearPayload() {
  // Only the bytes in use are zeroed; the rest of the payload area is already zero from clear or
  // an earlier clearPayload.
  std::memset(mPayload, 0, mPayloadSize);
  mPayloadSize = 0;
}

// A memset of the whole object works because every member is a plain byte field; it also zeroes
// the payload area beyond mPayloadSize.
void CommandSet::clear() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

void CommandSet::dump(std::ostream& out) const {
  out << "--- CommandSet Contents ---" << std::endl;
  out << "  Message Type  : " << type() << std::endl;
  out << "  Read or Write : " << rw() << std::endl;
  out << "  Command ID    : " << commandID() << std::endl;
  out << "  Payload size  : " << payloadSize() << std::endl;
  out << "  Address       : " << address() << std::endl;
  out << "  packet size   : " << packetSize() << std::endl;
  packet_image::dumpRows(out, data(), kImageSize, packetSize());
  out << std::endl;
}
