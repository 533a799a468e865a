// Receive rings of the communication buffers: size arithmetic, wrap, stream
// receives that bring more or less than asked, and datagrams that must
// arrive whole whatever the ring's position.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <numeric>
#include <string>
#include <vector>

#include "comm/CommBuffer.h"
#include "comm/CommBufferUDP.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/OutputCapture.h"

using testsupport::OwnedFd;
using testsupport::VerbosityScope;

namespace {

// Gives count bytes rising by one from first and wrapping past 255, since they are unsigned char;
// sequence(5, 200) is 200 to 204.
std::vector<unsigned char> sequence(std::size_t count, unsigned char first = 0) {
  std::vector<unsigned char> bytes(count);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// The vector always has length bytes even when fewer arrive, so callers check got before trusting
// its contents.
std::vector<unsigned char> readBytes(CommBuffer& buffer, unsigned int length, unsigned int* got) {
  std::vector<unsigned char> bytes(length);
  *got = buffer.read(bytes.data(), length);
  return bytes;
}

// A buffer on one end of a stream pair, the test's own peer on the other.
struct StreamFixture {
  // The buffer receives on mine, and the test sends on peer. Both descriptors stay owned by the
  // OwnedFd members; the buffer holds only the raw number.
  StreamFixture(unsigned int ringSize) {
    auto ends = testsupport::streamPair();
    mine = std::move(ends.first);
    peer = std::move(ends.second);
    buffer.allocate_data(ringSize);
    buffer.mSocket = mine.get();
  }
  OwnedFd mine;
  OwnedFd peer;
  CommBuffer buffer;
};

// write and read are the ring pointers set directly; the four values after them are the sizes the
// buffer must report.
struct SizeCase {
  unsigned int size;
  int write;
  int read;
  int forRead, forReadContinuous, forWrite, forWriteContinuous;
};

class RingSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RingSizes, FollowTheTable) {
  const SizeCase c = GetParam();
  CommBuffer buffer;
  buffer.allocate_data(c.size);
  buffer.mWritePointer = c.write;
  buffer.mReadPointer = c.read;
  EXPECT_EQ(buffer.empty(), c.write == c.read);
  EXPECT_EQ(buffer.sizeForRead(), c.forRead);
  EXPECT_EQ(buffer.sizeForReadContinuous(), c.forReadContinuous);
  EXPECT_EQ(buffer.sizeForWrite(), c.forWrite);
  EXPECT_EQ(buffer.sizeForWriteContinuous(), c.forWriteContinuous);
}

// Row two worked through: 100 - 40 = 60 bytes are readable in one piece, and 10000 - 60 = 9940 are
// writable, of which 9900 run from the write pointer to the ring's end. In the last row the
// readable bytes wrap: 16 - 12 = 4 to the end plus 6 from the start give 10.
INSTANTIATE_TEST_SUITE_P(CommBuffer, RingSizes,
                         ::testing::Values(SizeCase{10000, 0, 0, 0, 0, 10000, 10000},
                                           SizeCase{10000, 100, 40, 60, 60, 9940, 9900},
                                           SizeCase{10000, 40, 100, 9940, 9900, 60, 60},
                                           SizeCase{10000, 5000, 5000, 0, 0, 10000, 5000},
                                           SizeCase{16, 6, 12, 10, 4, 6, 6}));

// Unread bytes run from 12 to the end (four bytes) and then from 0 to 5 (six bytes), ten in all.
// They must come out in that order, and the read pointer must end on the write pointer.
TEST(CommBuffer, ReadAcrossTheRingEndIsContiguousAndMovesTheReadPointer) {
  CommBuffer buffer;  // no socket: everything asked for is already there
  buffer.allocate_data(16);
  for (int i = 0; i < 16; ++i) buffer.mData[i] = static_cast<unsigned char>(100 + i);
  buffer.mReadPointer = 12;
  buffer.mWritePointer = 6;

  unsigned int got = 0;
  const auto bytes = readBytes(buffer, 10, &got);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(bytes, (std::vector<unsigned char>{112, 113, 114, 115, 100, 101, 102, 103, 104, 105}));
  EXPECT_EQ(buffer.mReadPointer, 6);
  EXPECT_TRUE(buffer.empty());
}

// Bytes put back come out before the unread ones, whether they fit the
// ring (across its end) or make it grow; nothing of either is lost.
TEST(CommBuffer, PutBackBytesAreReadFirstAndTheRingGrowsForThem) {
  // With 6 bytes unread the ring has room for 3 put-back bytes, but 20 bytes exceed the whole
  // 16-byte ring, so the second pass makes the ring grow.
  for (const unsigned int length : {3u, 20u}) {
    CommBuffer buffer;  // no socket: every byte read comes from the ring
    buffer.allocate_data(16);
    for (int i = 0; i < 16; ++i) buffer.mData[i] = static_cast<unsigned char>(100 + i);
    buffer.mReadPointer = 12;  // unread: 112 to 115, then 100 to 101
    buffer.mWritePointer = 2;
    std::vector<unsigned char> back(length);
    std::iota(back.begin(), back.end(), static_cast<unsigned char>(1));
    buffer.putBack(back.data(), length);

    // Expected order: the put-back bytes 1 to length first, then the six bytes that were unread
    // before.
    std::vector<unsigned char> expected = back;
    for (const int b : {112, 113, 114, 115, 100, 101}) expected.push_back(static_cast<unsigned char>(b));
    unsigned int got = 0;
    EXPECT_EQ(readBytes(buffer, static_cast<unsigned int>(expected.size()), &got), expected) << length << " put back";
    EXPECT_EQ(got, expected.size());
    EXPECT_TRUE(buffer.empty());
  }
}

// The test expects the first read's single receive to bring all 20 sent bytes, leaving 12 in the
// ring after 8 are taken.
TEST(CommBuffer, StreamReceiveBringingMoreThanAskedServesTheNextReadWithoutReceiving) {
  StreamFixture f(10000);
  const auto sent = sequence(20);
  ASSERT_TRUE(testsupport::sendAll(f.peer.get(), sent));

  unsigned int got = 0;
  auto first = readBytes(f.buffer, 8, &got);
  EXPECT_EQ(got, 8u);
  EXPECT_EQ(f.buffer.sizeForRead(), 12);

  // Had the second read received, these would land in the ring too.
  ASSERT_TRUE(testsupport::sendAll(f.peer.get(), sequence(5, 200)));
  auto second = readBytes(f.buffer, 12, &got);
  EXPECT_EQ(got, 12u);
  // Zero after the second read shows the 5 later bytes were never received: the read was served
  // from the ring alone.
  EXPECT_EQ(f.buffer.sizeForRead(), 0);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, sent);
}

// Three bytes are waiting on the socket, yet a zero-length read must leave the ring empty.
TEST(CommBuffer, ReadOfNothingReturnsAtOnceWithoutReceiving) {
  StreamFixture f(10000);
  ASSERT_TRUE(testsupport::sendAll(f.peer.get(), sequence(3)));
  unsigned char unused = 0;
  EXPECT_EQ(f.buffer.read(&unused, 0), 0u);
  EXPECT_EQ(f.buffer.sizeForRead(), 0);
}

// The peer sends 2 bytes and closes, so an 8-byte read cannot complete. It returns 0, but the 2
// bytes stay in the ring: the write pointer is at 2 and the read pointer has not moved.
TEST(CommBuffer, ClosedPeerFailsTheReadAndKeepsWhatArrived) {
  StreamFixture f(10000);
  ASSERT_TRUE(testsupport::sendAll(f.peer.get(), sequence(2)));
  f.peer.reset();

  unsigned int got = 0;
  readBytes(f.buffer, 8, &got);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(f.buffer.mReadPointer, 0);
  EXPECT_EQ(f.buffer.mWritePointer, 2);
}

TEST(CommBuffer, FailingReceiveLeavesTheWritePointer) {
  // recv on a stream socket that never connected fails at once.
  OwnedFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  CommBuffer buffer;
  buffer.allocate_data(64);
  // Both pointers start mid-ring at 30, so a failed receive that moved the write pointer would
  // show as a change from 30.
  buffer.mWritePointer = buffer.mReadPointer = 30;
  buffer.mSocket = unconnected.get();
  unsigned int got = 0;
  readBytes(buffer, 4, &got);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(buffer.mWritePointer, 30);
}

TEST(CommBuffer, SmallRingCarriesALongStreamInOrderWithoutEverFillingUp) {
  // 16-byte ring, 15 usable: reads of 7 and 15 bytes make every receive
  // start at a different position and many of them wrap.
  StreamFixture f(16);
  const auto sent = sequence(220);
  ASSERT_TRUE(testsupport::sendAll(f.peer.get(), sent));
  std::vector<unsigned char> received;
  // Ten pairs of 7 and 15 bytes make exactly the 220 bytes sent.
  for (unsigned int length :
       {7u, 15u, 7u, 15u, 7u, 15u, 7u, 15u, 7u, 15u, 7u, 15u, 7u, 15u, 7u, 15u, 7u, 15u, 7u, 15u}) {
    unsigned int got = 0;
    const auto bytes = readBytes(f.buffer, length, &got);
    ASSERT_EQ(got, length) << "after " << received.size() << " bytes";
    received.insert(received.end(), bytes.begin(), bytes.end());
    // The readable amount must stay below the 16-byte ring size after every read.
    EXPECT_LT(f.buffer.sizeForRead(), 16);
  }
  EXPECT_EQ(received, sent);
}

// With 40 bytes waiting, a 16-byte request must return 0 and consume nothing; the following
// 15-byte read still gets bytes 0 to 14.
TEST(CommBuffer, RequestLongerThanTheRingCanHoldFailsWithoutTakingAnything) {
  StreamFixture f(16);
  ASSERT_TRUE(testsupport::sendAll(f.peer.get(), sequence(40)));
  unsigned int got = 0;
  readBytes(f.buffer, 16, &got);
  EXPECT_EQ(got, 0u);
  const auto bytes = readBytes(f.buffer, 15, &got);
  EXPECT_EQ(got, 15u);
  EXPECT_EQ(bytes, sequence(15));
}

// With no socket set, a write must return -1 and a read must return 0.
TEST(CommBuffer, WithoutSocketOrRingNothingIsSentOrReceived) {
  CommBuffer noSocket;
  noSocket.allocate_data(100);
  const unsigned char byte = 1;
  EXPECT_EQ(noSocket.write(&byte, 1), -1);
  unsigned char into = 0;
  EXPECT_EQ(noSocket.read(&into, 1), 0u);

  StreamFixture noRing(100);
  // The ring is freed while the socket still has 4 bytes waiting, and the read must then return 0
  // and report nothing readable.
  noRing.buffer.free_data();
  ASSERT_TRUE(testsupport::sendAll(noRing.peer.get(), sequence(4)));
  EXPECT_EQ(noRing.buffer.read(&into, 1), 0u);
  EXPECT_EQ(noRing.buffer.sizeForRead(), 0);
}

// Same pointer layout as the table's third row: read 100 and write 40 give 9940 readable (9900
// continuous) and 60 writable. Numbers are right-aligned in width 8.
TEST(CommBuffer, PrintShowsTypeSocketPointersAndSizes) {
  CommBufferUDP buffer;
  buffer.allocate_data(10000);
  buffer.mSocket = 5;
  buffer.mWritePointer = 40;
  buffer.mReadPointer = 100;
  ::testing::internal::CaptureStdout();
  buffer.print();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "CommBuffer [type=UDP, socket=5]: \n"
            "  Buffer size   :    10000\n"
            "  Read pointer  :      100\n"
            "  Write pointer :       40\n"
            "  Size for read :     9940, continuous=    9900\n"
            "  Size for write:       60, continuous=      60\n");
}

// A UDP buffer on a loopback socket, and the test's own UDP peer.
struct DatagramFixture {
  // mine and peer are initialised in their declarations before this body runs, so mine.get() and
  // peer's port are already valid here.
  explicit DatagramFixture(unsigned int ringSize) {
    buffer.allocate_data(ringSize);
    buffer.mSocket = mine.get();
    buffer.setIPAddressPort("127.0.0.1", testsupport::localPort(peer.get()));
    // What is read has been sent already: a datagram lost by a fault fails
    // the read promptly.
    testsupport::setTimeouts(mine.get(), std::chrono::milliseconds(20));
  }
  OwnedFd mine = testsupport::loopbackUdpSocket();
  OwnedFd peer = testsupport::loopbackUdpSocket();
  CommBufferUDP buffer;
};

// The first write goes to the address given by setIPAddressPort, that is, to peer. After a
// datagram arrives from other, updateDestinationFromSenderAddress redirects later writes to
// other's port.
TEST(CommBufferUDP, SendsToTheGivenAddressThenAnswersTheLastSender) {
  DatagramFixture f(10000);
  ASSERT_EQ(f.buffer.write("ab", 2), 2);
  EXPECT_EQ(testsupport::receiveSome(f.peer.get()), (std::vector<unsigned char>{'a', 'b'}));

  OwnedFd other = testsupport::loopbackUdpSocket();
  const int otherPort = testsupport::localPort(other.get());
  ASSERT_TRUE(testsupport::sendDatagramTo(other.get(), testsupport::localPort(f.mine.get()), {'x'}));
  unsigned char byte = 0;
  ASSERT_EQ(f.buffer.read(&byte, 1), 1u);
  EXPECT_EQ(byte, 'x');

  ::testing::internal::CaptureStdout();
  f.buffer.updateDestinationFromSenderAddress();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Update destination address to host=127.0.0.1, port=" + std::to_string(otherPort) + "\n");
  ASSERT_EQ(f.buffer.write("cd", 2), 2);
  EXPECT_EQ(testsupport::receiveSome(other.get()), (std::vector<unsigned char>{'c', 'd'}));
}

// A host name is stored but not resolved, so the address stays 0 while the port and family are
// set. The base buffer's kind is "TCP".
TEST(CommBufferUDP, HostNameSetsOnlyThePort) {
  CommBufferUDP buffer;
  buffer.setIPAddressPort("localhost", 50001);
  EXPECT_EQ(buffer.mIPAddress, "localhost");
  EXPECT_EQ(buffer.mPort, 50001);
  EXPECT_EQ(buffer.mDestinationAddress.sin_addr.s_addr, 0u);
  EXPECT_EQ(ntohs(buffer.mDestinationAddress.sin_port), 50001);
  EXPECT_EQ(buffer.mDestinationAddress.sin_family, AF_INET);
  EXPECT_EQ(buffer.socketType(), "UDP");
  EXPECT_EQ(CommBuffer().socketType(), "TCP");
}

// 200 datagrams of 10 bytes each, 2000 bytes in all, pass through 64 bytes. Each datagram starts
// at i, so a misplaced byte shows as a wrong value.
TEST(CommBufferUDP, DatagramsArriveWholeWhereverTheRingWraps) {
  // 10-byte datagrams through a 64-byte ring: the write position passes
  // every offset, so many datagrams straddle the ring's end.
  DatagramFixture f(64);
  const int myPort = testsupport::localPort(f.mine.get());
  for (int i = 0; i < 200; ++i) {
    const auto datagram = sequence(10, static_cast<unsigned char>(i));
    ASSERT_TRUE(testsupport::sendDatagramTo(f.peer.get(), myPort, datagram));
    unsigned int got = 0;
    ASSERT_EQ(readBytes(f.buffer, 10, &got), datagram) << "datagram " << i;
    ASSERT_EQ(got, 10u);
  }
}

// At verbosity 200 the drop is reported on stderr; at 199 it must be silent. In both cases the
// 20-byte datagram is dropped entirely, and the next read returns only the 4-byte datagram behind
// it.
TEST(CommBufferUDP, DatagramLargerThanTheFreeRoomIsDroppedWholeWithAnError) {
  const int levels[] = {200, 199};
  for (int level : levels) {
    VerbosityScope verbosity(level);
    DatagramFixture f(16);
    const int myPort = testsupport::localPort(f.mine.get());
    ASSERT_TRUE(testsupport::sendDatagramTo(f.peer.get(), myPort, sequence(20)));
    ASSERT_TRUE(testsupport::sendDatagramTo(f.peer.get(), myPort, {7, 8, 9, 10}));
    ::testing::internal::CaptureStderr();
    unsigned int got = 0;
    const auto bytes = readBytes(f.buffer, 4, &got);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(bytes, (std::vector<unsigned char>{7, 8, 9, 10})) << "no tail of the dropped datagram";
    EXPECT_TRUE(f.buffer.empty());
    if (level >= 200) {
      EXPECT_EQ(err, "Error: dropped a datagram of 20 bytes, the receive buffer has room for 15 bytes\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

}  // namespace
