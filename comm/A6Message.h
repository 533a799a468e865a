#ifndef COMM_A6MESSAGE_H
#define COMM_A6MESSAGE_H

#include <cstdint>
#include <ostream>

// Message packet of the TCP command link: a 3-byte header (type, command ID,
// payload length) followed by up to 255 payload bytes. The object is a fixed
// 1024-byte image whose first packetSize() bytes are the bytes on the wire.
class A6Message {
 public:
  static constexpr int kHeaderSize = 3;
  static constexpr int kMaxPayloadSize = 255;
  static constexpr int kImageSize = 1024;

  A6Message();
  explicit A6Message(int type);
  ~A6Message();

  int type() const { return mType; }
  int commandID() const { return mCommandID; }
  int payloadSize() const { return mPayloadSize; }

  const unsigned char* payload() const { return mPayload; }
  int packetSize() const { return mPayloadSize + kHeaderSize; }
  // The message's wire bytes, packetSize() of them.
  const unsigned char* data() const { return &mType; }

  // Refuse (return -1, message unchanged) a negative length or a payload
  // that would exceed 255 bytes; otherwise return 0.
  int setPayload(const char* data, int length);
  int appendPayload(const char* data, int length);
  void clearPayload();
  void clear();

  void dump(std::ostream& out) const;

  std::uint8_t mType;
  std::uint8_t mCommandID;
  std::uint8_t mPayloadSize;
  std::uint8_t mPayload[kImageSize - kHeaderSize];
};

static_assert(sizeof(A6Message) == A6Message::kImageSize, "A6Message is a 1024-byte image");

#endif
