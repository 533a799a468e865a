/*
 * Checks the two packet classes byte by byte. A CommandSet image has an eight-byte header of type,
 * read/write, command id, payload length and big-endian address; an A6Message has a three-byte
 * header of type, command id and length. Each is followed by at most 255 payload bytes. Worked
 * examples fix the wire bytes and the dump text, whose rows show four bytes in hex and number
 * packetSize/4 + 1. The remaining tests cover appending, clearing, and refusals that leave the
 * image untouched.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "comm/A6Message.h"
#include "comm/CommandSet.h"

namespace {

// Widens the bytes to int so that a failed comparison prints numbers rather than raw characters.
std::vector<int> wireBytes(const unsigned char* data, int size) { return std::vector<int>(data, data + size); }

template <typename Packet>
std::string dumpOf(const Packet& p) {
  std::ostringstream out;
  p.dump(out);
  return out.str();
}

TEST(CommandSet, RegisterReplyWorkedExampleBytesAndDump) {
  CommandSet p;
  // These values reach the wire as FF, C8, 01, then length 01, address 00 00 00 01 and payload 1F:
  // nine bytes, eight of header and one of payload.
  p.mType = 255;
  p.mRW = 200;
  p.mCommandID = 1;
  p.setAddress(1);
  const char value = 31;
  ASSERT_EQ(p.setPayload(&value, 1), 0);

  EXPECT_EQ(p.packetSize(), 9);
  EXPECT_EQ(wireBytes(p.data(), p.packetSize()),
            (std::vector<int>{0xFF, 0xC8, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x1F}));
  // Nine bytes fill two four-byte rows and start a third, which is padded with zero bytes.
  EXPECT_EQ(dumpOf(p),
            "--- CommandSet Contents ---\n"
            "  Message Type  : 255\n"
            "  Read or Write : 200\n"
            "  Command ID    : 1\n"
            "  Payload size  : 1\n"
            "  Address       : 1\n"
            "  packet size   : 9\n"
            "[0000] 0xffc80101\n"
            "[0001] 0x00000001\n"
            "[0002] 0x1f000000\n"
            "\n");
}

TEST(CommandSet, DefaultPacketDumpsThreeZeroRowsAndAddressIsBigEndian) {
  CommandSet p;
  EXPECT_EQ(p.packetSize(), 8);
  EXPECT_EQ(p.address(), 0u);
  const std::string d = dumpOf(p);
  // Eight bytes also give three rows, the last one all padding, because the row count is size/4 +
  // 1.
  EXPECT_NE(d.find("[0000] 0x00000000\n[0001] 0x00000000\n[0002] 0x00000000\n\n"), std::string::npos);

  p.setAddress(0x01020304u);
  EXPECT_EQ(wireBytes(p.data() + 4, 4), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(p.address(), 0x01020304u);
  EXPECT_EQ(CommandSet(255).type(), 255);
  // The constructor keeps only the low eight bits of its value, so 0x1FF becomes 0xFF.
  EXPECT_EQ(CommandSet(0x1FF).type(), 0xFF);
}

TEST(CommandSet, PayloadAppendClearAndRefusal) {
  CommandSet p(255);
  p.mRW = 0x80;
  p.setAddress(12);
  ASSERT_EQ(p.setPayload("\x01\x02\x03", 3), 0);
  ASSERT_EQ(p.appendPayload("\x04\x05", 2), 0);
  EXPECT_EQ(p.payloadSize(), 5);
  EXPECT_EQ(p.packetSize(), 13);
  EXPECT_EQ(wireBytes(p.payload(), 5), (std::vector<int>{1, 2, 3, 4, 5}));

  // Length 0 empties the payload but leaves the old bytes in the image.
  ASSERT_EQ(p.setPayload("", 0), 0);
  EXPECT_EQ(p.payloadSize(), 0);
  // The first byte of the earlier payload is still there even though the size is now zero.
  EXPECT_EQ(p.payload()[0], 1);

  p.setPayload("\x01\x02\x03\x04\x05", 5);
  p.clearPayload();
  // Six bytes are checked, one more than the five written, and all must be zero; the header fields
  // below must be unchanged.
  EXPECT_EQ(wireBytes(p.payload(), 6), (std::vector<int>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(p.type(), 255);
  EXPECT_EQ(p.rw(), 0x80);
  EXPECT_EQ(p.address(), 12u);

  // Anything that would pass 255 payload bytes, or a negative length, is
  // refused and leaves the packet as it was.
  std::string big(256, 'x');
  p.setPayload("ab", 2);
  // A copy of the whole image, compared byte for byte after the refused calls.
  const CommandSet before = p;
  EXPECT_EQ(p.setPayload(big.data(), 256), -1);
  EXPECT_EQ(p.setPayload(big.data(), -1), -1);
  // 2 + 254 = 256 passes the limit, whereas 2 + 253 = 255 below is accepted, which gives 255 + 8 =
  // 263 bytes in the packet.
  EXPECT_EQ(p.appendPayload(big.data(), 254), -1);
  EXPECT_EQ(p.appendPayload(big.data(), -3), -1);
  EXPECT_EQ(wireBytes(p.data(), CommandSet::kImageSize), wireBytes(before.data(), CommandSet::kImageSize));
  EXPECT_EQ(p.appendPayload(big.data(), 253), 0);
  EXPECT_EQ(p.payloadSize(), 255);
  EXPECT_EQ(p.packetSize(), 263);
}

TEST(A6Message, WorkedExampleBytesAndDump) {
  A6Message m(166);
  m.mCommandID = 1;
  ASSERT_EQ(m.setPayload("\x12\x34", 2), 0);
  EXPECT_EQ(m.packetSize(), 5);
  // 166 is 0xA6; it is followed by command id 1, length 2 and the two payload bytes.
  EXPECT_EQ(wireBytes(m.data(), 5), (std::vector<int>{0xA6, 0x01, 0x02, 0x12, 0x34}));
  EXPECT_EQ(dumpOf(m),
            "--- A6Message Contents ---\n"
            "  Message Type  : 166\n"
            "  Command ID    : 1\n"
            "  Payload size  : 2\n"
            "  packet size   : 5\n"
            "[0000] 0xa6010212\n"
            "[0001] 0x34000000\n"
            "\n");
}

TEST(A6Message, RowCountFollowsPacketSize) {
  struct Case {
    int payload;
    int rows;
  };
  // s bytes give s/4 + 1 rows.
  for (const Case c : {Case{0, 1}, Case{1, 2}, Case{4, 2}, Case{5, 3}, Case{255, 65}}) {
    // With the three-byte header: payload 0 gives 3 bytes and 1 row; 1 gives 4 bytes and 2 rows,
    // since an exact multiple of four still gets a padded row; 4 gives 7 and 2; 5 gives 8 and 3;
    // 255 gives 258 and 65.
    A6Message m;
    std::string bytes(static_cast<size_t>(c.payload), '\x7f');
    ASSERT_EQ(m.setPayload(bytes.data(), c.payload), 0);
    const std::string d = dumpOf(m);
    int rows = 0;
    // Counts '[' characters, because only the dump rows contain one; the header lines do not.
    for (size_t pos = d.find('['); pos != std::string::npos; pos = d.find('[', pos + 1)) ++rows;
    EXPECT_EQ(rows, c.rows) << "payload " << c.payload;
  }
}

TEST(A6Message, AppendClearAndRefusal) {
  A6Message m(166);
  m.setPayload("\x01\x02", 2);
  m.appendPayload("\x03\x04\x05", 3);
  EXPECT_EQ(m.payloadSize(), 5);
  EXPECT_EQ(m.packetSize(), 8);
  EXPECT_EQ(wireBytes(m.payload(), 5), (std::vector<int>{1, 2, 3, 4, 5}));
  m.clearPayload();
  EXPECT_EQ(m.payloadSize(), 0);
  EXPECT_EQ(m.type(), 166);
  EXPECT_EQ(wireBytes(m.payload(), 5), (std::vector<int>{0, 0, 0, 0, 0}));

  std::string big(300, 'y');
  // After the clear the size is 0, and a refused 256 keeps it at 0. 255 bytes then fill the
  // payload completely, so appending even one more byte is refused.
  EXPECT_EQ(m.setPayload(big.data(), 256), -1);
  EXPECT_EQ(m.payloadSize(), 0);
  EXPECT_EQ(m.setPayload(big.data(), 255), 0);
  EXPECT_EQ(m.appendPayload(big.data(), 1), -1);
  EXPECT_EQ(m.payloadSize(), 255);
}

}  // namespace
