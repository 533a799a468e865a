#ifndef COMM_COMMANDSET_H
#define COMM_COMMANDSET_H

#include <cstdint>
#include <ostream>

// Command packet of the board's register protocol: an 8-byte header (type,
// read/write code, command ID, payload length, 32-bit big-endian address)
// followed by up to 255 payload bytes. The object is a fixed 1024-byte image
// whose first packetSize() bytes are exactly the bytes on the wire.
class CommandSet {
 public:
  static constexpr int kHeaderSize = 8;
  static constexpr int kMaxPayloadSize = 255;
  static constexpr int kImageSize = 1024;

  CommandSet();
  explicit CommandSet(int type);
  ~CommandSet();

  int type() const { return mType; }
  int rw() const { return mRW; }
  int commandID() const { return mCommandID; }
  int payloadSize() const { return mPayloadSize; }
  unsigned int address() const;
  void setAddress(unsigned int address);

  const unsigned char* payload() const { return mPayload; }
  int packetSize() const { return mPayloadSize + kHeaderSize; }
  // The packet's wire bytes, packetSize() of them.
  const unsigned char* data() const { return &mType; }

  // The payload operations refuse (return -1, packet unchanged) a negative
  // length or one that would make the payload longer than 255 bytes;
  // otherwise they return 0.
  int setPayload(const char* data, int length);
  int appendPayload(const char* data, int length);
  void clearPayload();
  void clear();

  void dump(std::ostream& out) const;

  std::uint8_t mType;
  std::uint8_t mRW;
  std::uint8_t mCommandID;
  std::uint8_t mPayloadSize;
  std::uint8_t mAddress[4];
  std::uint8_t mPayload[kImageSize - kHeaderSize];
};

static_assert(sizeof(CommandSet) == CommandSet::kImageSize, "CommandSet is a 1024-byte image");

#endif
