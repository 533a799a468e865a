// The socket manager: set-up results and messages, ownership of accepted
// connections, and whole packets in and out over streams and datagrams.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "comm/A6Message.h"
#include "comm/CommBufferUDP.h"
#include "comm/CommandSet.h"
#include "comm/CommunicationMgr.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/Process.h"

using testsupport::OwnedFd;
using testsupport::Printed;
using testsupport::printedBy;
using testsupport::VerbosityScope;

namespace {

// Copies size bytes starting at data into a vector, for byte-by-byte comparison of packets.
std::vector<unsigned char> bytesOf(const unsigned char* data, int size) {
  return std::vector<unsigned char>(data, data + size);
}

// The tests expect such a packet to occupy 8 header bytes plus the payload on the wire: 9 bytes
// for one payload byte, 12 for four.
CommandSet registerReply(unsigned int address, const std::vector<unsigned char>& payload) {
  CommandSet packet(255);
  packet.mRW = 200;
  packet.mCommandID = 1;
  packet.setAddress(address);
  packet.setPayload(reinterpret_cast<const char*>(payload.data()), static_cast<int>(payload.size()));
  return packet;
}

// A TCP manager on one end of a stream pair; the test's own peer on the
// other. The manager owns its end.
struct StreamLink {
  // release() hands the first end to the manager, so the OwnedFd no longer closes it and the
  // manager owns it. The test keeps peer.
  StreamLink() {
    auto ends = testsupport::streamPair();
    peer = std::move(ends.second);
    mgr.setSocket(ends.first.release());
  }
  // Constructed with a TCP buffer of 10000 bytes before the constructor body calls setSocket.
  CommunicationMgr mgr{"TCP", 10000};
  OwnedFd peer;
};

// A default manager starts as TCP with socket 0 and no buffer. Each createBuffer replaces the
// buffer and prints even at verbosity 0. "serial" gets a buffer of the TCP kind.
TEST(CommunicationMgr, CreatingABufferAlwaysSaysSoAndPicksTheBufferKind) {
  VerbosityScope quiet(0);
  CommunicationMgr mgr;
  EXPECT_EQ(mgr.mSocketType, "TCP");
  EXPECT_EQ(mgr.mSocket, 0);
  EXPECT_EQ(mgr.mBuffer, nullptr);
  const struct {
    const char* type;
    const char* bufferType;
  } cases[] = {{"UDP", "UDP"}, {"TCP", "TCP"}, {"serial", "TCP"}};
  for (const auto& c : cases) {
    const Printed p = printedBy([&] { mgr.createBuffer(10000, c.type); });
    EXPECT_EQ(p.out, std::string("Create communication buffer (") + c.type + ") size=10000\n");
    EXPECT_EQ(mgr.mSocketType, c.type);
    ASSERT_NE(mgr.mBuffer, nullptr);
    EXPECT_EQ(mgr.mBuffer->socketType(), c.bufferType);
    EXPECT_EQ(mgr.mBuffer->mBufferSize, 10000u);
  }
}

// 9 bytes are the 8-byte header plus one payload byte. An empty A6Message goes out as 3 zero
// bytes.
TEST(CommunicationMgr, WritesEachPacketAsExactlyItsBytes) {
  StreamLink link;
  const CommandSet reply = registerReply(1, {31});
  CommandSet toSend = reply;
  EXPECT_EQ(link.mgr.write(toSend), 9);
  EXPECT_EQ(testsupport::receiveSome(link.peer.get()), bytesOf(reply.data(), 9));

  A6Message empty;
  EXPECT_EQ(link.mgr.write(empty), 3);
  EXPECT_EQ(testsupport::receiveSome(link.peer.get()), (std::vector<unsigned char>{0, 0, 0}));
}

// The header-only packet is 8 bytes with a payload length of 0 and an address of 0x01020304. The
// A6 message is 3 header bytes announcing 5 payload bytes, which follow, 8 bytes in all.
TEST(CommunicationMgr, ReadsPacketsWithAndWithoutPayload) {
  StreamLink link;
  const std::vector<unsigned char> headerOnly = {0xFF, 0x88, 12, 0, 0x01, 0x02, 0x03, 0x04};
  const std::vector<unsigned char> message = {0xA6, 1, 5, 0xB4, 0x50, 0x70, 0x00, 0x00};
  ASSERT_TRUE(testsupport::sendAll(link.peer.get(), headerOnly));
  ASSERT_TRUE(testsupport::sendAll(link.peer.get(), message));

  // Pre-filled with a 3-byte payload so the test can check that the read clears it: afterwards the
  // payload size is 0 and those bytes are zero.
  CommandSet packet = registerReply(9, {1, 2, 3});  // left-overs must not survive the read
  ASSERT_EQ(link.mgr.read(packet), 0);
  EXPECT_EQ(packet.type(), 0xFF);
  EXPECT_EQ(packet.rw(), 0x88);
  EXPECT_EQ(packet.commandID(), 12);
  EXPECT_EQ(packet.payloadSize(), 0);
  EXPECT_EQ(packet.address(), 0x01020304u);
  EXPECT_EQ(bytesOf(packet.payload(), 3), (std::vector<unsigned char>{0, 0, 0}));

  A6Message a6;
  ASSERT_EQ(link.mgr.read(a6), 0);
  EXPECT_EQ(bytesOf(a6.data(), a6.packetSize()), message);
}

// The peer sends the 8 header bytes, waits 50 ms, then sends the payload, so read must wait for
// the rest of the packet.
TEST(CommunicationMgr, PacketSplitAcrossTwoSendsIsReadAsOne) {
  StreamLink link;
  const CommandSet sent = registerReply(0x0A0B0C0D, {5, 6, 7, 8, 9});
  const auto wire = bytesOf(sent.data(), sent.packetSize());
  std::thread peer([&] {
    testsupport::sendAll(link.peer.get(), {wire.begin(), wire.begin() + 8});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    testsupport::sendAll(link.peer.get(), {wire.begin() + 8, wire.end()});
  });
  CommandSet received;
  const int result = link.mgr.read(received);
  // Joined before any assertion, because an ASSERT returning early would destroy a joinable
  // std::thread.
  peer.join();
  ASSERT_EQ(result, 0);
  EXPECT_EQ(bytesOf(received.data(), received.packetSize()), wire);
}

// Only 3 of the 8 header bytes arrive before the close. The read fails with -1, stays silent on
// stderr at both levels and on stdout below 600, and leaves the packet empty. The 3 bytes remain
// in the ring.
TEST(CommunicationMgr, ClosedPeerFailsTheReadSilently) {
  for (int level : {200, 600}) {
    VerbosityScope verbosity(level);
    StreamLink link;
    ASSERT_TRUE(testsupport::sendAll(link.peer.get(), {0xFF, 0xC8, 1}));  // 3 of 8 header bytes
    link.peer.reset();
    CommandSet packet = registerReply(1, {1});
    int result = 0;
    const Printed p = printedBy([&] { result = link.mgr.read(packet); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(p.err, "") << "at level " << level;
    if (level < 600) {
      EXPECT_EQ(p.out, "");
    }
    EXPECT_EQ(packet.packetSize(), 8);
    EXPECT_EQ(packet.type(), 0);
    EXPECT_EQ(link.mgr.mBuffer->mReadPointer, 0);
    EXPECT_EQ(link.mgr.mBuffer->mWritePointer, 3);
  }
}

// The 3-byte header announcing 5 payload bytes arrives, plus only 2 of them. The read fails, keeps
// the type and command ID, resets the payload size to 0, and copies none of the payload.
TEST(CommunicationMgr, PayloadThatNeverArrivesFailsWithTheHeaderKept) {
  StreamLink link;
  ASSERT_TRUE(testsupport::sendAll(link.peer.get(), {0xA6, 1, 5, 0x11, 0x22}));
  link.peer.reset();
  A6Message message;
  int result = 0;
  const Printed p = printedBy([&] { result = link.mgr.read(message); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(message.type(), 0xA6);
  EXPECT_EQ(message.commandID(), 1);
  EXPECT_EQ(message.payloadSize(), 0) << "the announced length goes with the payload";
  EXPECT_EQ(bytesOf(message.payload(), 2), (std::vector<unsigned char>{0, 0}));
}

// The peer echoes the written bytes back, so the read gets a well-formed packet. Tracing appears
// at level 600 and not at 599.
TEST(CommunicationMgr, ReadAndWriteTraceFromLevel600Only) {
  for (int level : {599, 600}) {
    VerbosityScope verbosity(level);
    StreamLink link;
    CommandSet packet = registerReply(1, {31});
    const Printed written = printedBy([&] { link.mgr.write(packet); });
    const auto wire = testsupport::receiveSome(link.peer.get());
    ASSERT_TRUE(testsupport::sendAll(link.peer.get(), wire));
    const Printed read = printedBy([&] { EXPECT_EQ(link.mgr.read(packet), 0); });
    if (level == 600) {
      EXPECT_EQ(written.out, "CommunicationMgr.write finished, wrote 9 bytes\n");
      EXPECT_EQ(read.out,
                "\nstart reading Message...\n\nreading from socket: " + std::to_string(link.mgr.mSocket) +
                    "\nRead message type\nRead message payload (1)\n");
    } else {
      EXPECT_EQ(written.out, "");
      EXPECT_EQ(read.out, "");
    }
    EXPECT_EQ(written.err + read.err, "");
  }
}

// The warning appears from level 300 and the trace from 600. The trace prints the -1 result as the
// unsigned 4294967295.
TEST(CommunicationMgr, FailedWriteIsReturnedWarnedAndTraced) {
  const struct {
    int level;
    const char* out;
  } cases[] = {
      {299, ""},
      {300, "Warning: write(...) -1 bytes written while trying to write 9 bytes\n"},
      {600,
       "Warning: write(...) -1 bytes written while trying to write 9 bytes\n"
       "CommunicationMgr.write finished, wrote 4294967295 bytes\n"},
  };
  for (const auto& c : cases) {
    VerbosityScope verbosity(c.level);
    StreamLink link;
    link.peer.reset();  // the send fails instead of raising SIGPIPE
    CommandSet packet = registerReply(1, {31});
    int result = 0;
    const Printed p = printedBy([&] { result = link.mgr.write(packet); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(p.out, c.out) << "at level " << c.level;
  }
}

// A manager with nothing to talk through must refuse, and above all never
// fall back on descriptor 0: that is the process's standard input.
TEST(CommunicationMgr, ReadAndWriteWithoutBufferOrSocketFailAndLeaveStandardInputAlone) {
  // Descriptor 0 is replaced by one end of a stream pair holding 8 bytes, and the real standard
  // input is saved for restoring later. A manager that read from 0 would consume those bytes.
  auto stdinStandIn = testsupport::streamPair();
  const OwnedFd savedStdin(::dup(0));
  ASSERT_EQ(::dup2(stdinStandIn.first.get(), 0), 0);
  ASSERT_TRUE(testsupport::sendAll(stdinStandIn.second.get(), {0xA6, 1, 0, 0xFF, 0xFF, 0, 0, 0}));

  auto link = testsupport::streamPair();
  // One manager has a socket but no buffer; the other has a buffer but socket 0. Each must fail
  // all four calls.
  CommunicationMgr noBuffer;  // a socket but no buffer
  noBuffer.setSocket(link.first.release());
  CommunicationMgr noSocket("TCP", 10000);
  const struct {
    CommunicationMgr* mgr;
    const char* why;
  } managers[] = {{&noBuffer, "no communication buffer"}, {&noSocket, "no socket"}};
  for (const auto& m : managers) {
    // At 199 the four failures are silent; at 200 each call prints one error line naming its
    // reason.
    for (int level : {199, 200}) {
      VerbosityScope verbosity(level);
      CommandSet cs = registerReply(1, {31});
      A6Message a6(166);
      int results[4] = {};
      const Printed p = printedBy([&] {
        results[0] = m.mgr->read(cs);
        results[1] = m.mgr->read(a6);
        results[2] = m.mgr->write(cs);
        results[3] = m.mgr->write(a6);
      });
      EXPECT_EQ(std::vector<int>(results, results + 4), (std::vector<int>{-1, -1, -1, -1})) << m.why;
      const std::string why = m.why;
      const std::string expected = level < 200 ? ""
                                               : "Error in CommunicationMgr::read: " + why + "\n" +
                                                     "Error in CommunicationMgr::read: " + why + "\n" +
                                                     "Error in CommunicationMgr::write: " + why + "\n" +
                                                     "Error in CommunicationMgr::write: " + why + "\n";
      EXPECT_EQ(p.err, expected);
    }
  }
  // Everything put on the stand-in is still there, and nothing was written to it.
  const auto left = testsupport::receiveSome(0, 64);
  ::dup2(savedStdin.get(), 0);
  EXPECT_EQ(left.size(), 8u);
  stdinStandIn.second.reset();
}

// The socket is never put into listening state, so connecting to its port is refused. Expected
// codes: -2 when refused, -1 when unresolved, -3 when binding to an address not on this machine.
// After every failure the socket is 0 in both the manager and its buffer.
TEST(CommunicationMgr, ConnectRefusedOrUnresolvedAndBindToForeignAddress) {
  std::string whyNot;
  const bool isolated = testsupport::enterPrivateNetworkNamespace(&whyNot);
  OwnedFd notListening = testsupport::loopbackTcpSocket(false);
  const int port = testsupport::localPort(notListening.get());

  struct Case {
    const char* what;
    const char* type;
    const char* address;
    bool bind;
    int expected;
    const char* err;
    bool needsIsolation;
  };
  const Case cases[] = {
      {"refused", "TCP", "127.0.0.1", false, -2, "Could not connect socket to any address\n", false},
      // The name is looked up inside the private namespace only, so that
      // no query leaves the machine.
      {"unresolvable", "TCP", "no-such-host.invalid", false, -1, "Error in getaddrinfo(...)\n", true},
      {"foreign bind", "UDP", "192.0.2.1", true, -3, "", false},
      {"foreign bind", "TCP", "192.0.2.1", true, -3, "", false},
  };
  for (const Case& c : cases) {
    // Cases that need the private network namespace are skipped, with the reason printed, when it
    // could not be entered.
    if (c.needsIsolation && !isolated) {
      std::cout << "not tried (" << c.what << "): " << whyNot << std::endl;
      continue;
    }
    VerbosityScope quiet(0);  // set-up failures print whatever the level
    CommunicationMgr mgr(c.type, 10000);
    mgr.setIPAddressPort(c.address, port);
    int result = 0;
    const Printed p = printedBy([&] { result = c.bind ? mgr.bind() : mgr.connect(); });
    EXPECT_EQ(result, c.expected) << c.what;
    EXPECT_EQ(p.err, c.err) << c.what;
    EXPECT_EQ(mgr.mSocket, 0) << c.what;
    EXPECT_EQ(mgr.mBuffer->mSocket, 0) << c.what;
  }
}

// "localhost" must resolve to loopback and deliver the 9-byte request. An unresolvable name gives
// -1 and an error; the write then fails, the peer's 300 ms time-out passes with nothing received,
// and the socket stays 0.
TEST(CommunicationMgr, UdpClientSendsToTheAddressItsPeerNameResolvesToOrNowhere) {
  std::string whyNot;
  const bool isolated = testsupport::enterPrivateNetworkNamespace(&whyNot);
  OwnedFd peer = testsupport::loopbackUdpSocket();
  testsupport::setTimeouts(peer.get(), std::chrono::milliseconds(300));
  const int port = testsupport::localPort(peer.get());
  struct Case {
    const char* address;
    bool needsIsolation;
    int expected;
    std::string err;
    bool delivered;
  };
  const Case cases[] = {
      {"localhost", false, 0, "", true},
      // Looked up inside the private namespace only: no query leaves the machine.
      {"no-such-host.invalid", true, -1,
       "Error in getaddrinfo(...): cannot resolve the UDP peer address no-such-host.invalid\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    if (c.needsIsolation && !isolated) {
      std::cout << "not tried (" << c.address << "): " << whyNot << std::endl;
      continue;
    }
    VerbosityScope quiet(0);  // set-up failures print whatever the level
    CommunicationMgr client("UDP", 10000);
    client.setIPAddressPort(c.address, port);
    // Starts at 1 so that a call leaving result untouched cannot pass as success.
    int result = 1;
    EXPECT_EQ(printedBy([&] { result = client.createUDPSocket(); }).err, c.err);
    EXPECT_EQ(result, c.expected);
    CommandSet request = registerReply(3, {7});
    EXPECT_EQ(client.write(request), c.delivered ? request.packetSize() : -1);
    EXPECT_EQ(testsupport::receiveSome(peer.get()).size(), c.delivered ? 9u : 0u);
    // dynamic_cast to a reference throws if the buffer is not a CommBufferUDP, so this also checks
    // the buffer's kind.
    const auto& datagrams = dynamic_cast<const CommBufferUDP&>(*client.mBuffer);
    if (c.delivered) {
      EXPECT_EQ(ntohl(datagrams.mDestinationAddress.sin_addr.s_addr), INADDR_LOOPBACK);
    } else {
      EXPECT_EQ(client.mSocket, 0);
    }
  }
}

// The socket is bound but not listening, so accept gives nullptr, prints an empty peer and -1, and
// records no connection. listen with no socket returns -4.
TEST(CommunicationMgr, AcceptOnSocketThatDoesNotListenGivesNone) {
  CommunicationMgr server("TCP", 10000);
  server.setIPAddressPort("127.0.0.1", 0);
  ASSERT_EQ(server.bind(), 0);
  CommunicationMgr* accepted = nullptr;
  const Printed p = printedBy([&] { accepted = server.accept(); });
  EXPECT_EQ(accepted, nullptr);
  EXPECT_EQ(p.out, "Accepted connection from and created a socket -1\n");
  EXPECT_TRUE(server.mConnections.empty());

  CommunicationMgr noSocket("TCP", 10000);
  EXPECT_EQ(printedBy([&] { EXPECT_EQ(noSocket.listen(), -4); }).err, "Error while socket listen\n");
}

// A buffer that notes, when it is destroyed, whose buffer it was and
// whether the sockets that must be closed by then are closed.
struct BufferDeath {
  // socket is the descriptor number; the two flags record whether it and the listener were already
  // closed when the buffer died.
  int socket;
  bool ownSocketClosed;
  bool listenerClosed;
};

class RecordingBuffer : public CommBuffer {
 public:
  RecordingBuffer(int socket, int listener, std::vector<BufferDeath>* log)
      : mRecordedSocket(socket), mListener(listener), mLog(log) {
    mSocket = socket;
  }
  // Checks both descriptors at the moment of destruction, so the log shows what the manager had
  // closed before destroying each connection's buffer.
  ~RecordingBuffer() override {
    mLog->push_back(
        {mRecordedSocket, !testsupport::isOpen(mRecordedSocket), !testsupport::isOpen(mListener)});
  }

 private:
  // The manager forgets the number when it closes; the record keeps it.
  int mRecordedSocket;
  int mListener;
  std::vector<BufferDeath>* mLog;
};

// Destroying the server must close the listener first, then destroy its accepted connections in
// ascending descriptor order.
TEST(CommunicationMgr, DestroyingAListenerClosesItThenItsConnectionsInAscendingOrder) {
  std::vector<BufferDeath> log;
  std::vector<OwnedFd> clients;
  int listener = -1;
  std::vector<int> acceptedOrder;
  {
    CommunicationMgr server("TCP", 10000);
    server.setIPAddressPort("127.0.0.1", 0);
    ASSERT_EQ(server.bind(), 0);
    ASSERT_EQ(server.listen(), 0);
    listener = server.mSocket;
    const int port = testsupport::localPort(listener);

    clients.push_back(testsupport::connectTo(port));
    clients.push_back(testsupport::connectTo(port));
    // Hold a low descriptor during the first accept and free it before the
    // second, so that the later connection gets the lower number.
    OwnedFd placeholder(::dup(listener));
    for (int i = 0; i < 2; ++i) {
      CommunicationMgr* accepted = server.accept();
      ASSERT_NE(accepted, nullptr);
      acceptedOrder.push_back(accepted->mSocket);
      // Replaces the accepted connection's buffer, so its destruction is logged together with its
      // descriptor.
      accepted->mBuffer = std::make_unique<RecordingBuffer>(accepted->mSocket, listener, &log);
      // Freeing the duplicate's number after the first accept lets the second accept take that
      // lower number.
      placeholder.reset();
    }
    // Confirms the descriptor trick worked: the later connection holds the lower number.
    ASSERT_GT(acceptedOrder[0], acceptedOrder[1]);
  }
  ASSERT_EQ(log.size(), 2u);
  // Ascending order means the second accepted connection, with the lower number, is destroyed
  // first.
  EXPECT_EQ(log[0].socket, acceptedOrder[1]);
  EXPECT_EQ(log[1].socket, acceptedOrder[0]);
  for (const BufferDeath& death : log) {
    EXPECT_TRUE(death.ownSocketClosed) << death.socket;
    EXPECT_TRUE(death.listenerClosed) << death.socket;
  }
}

// After first is closed, the second accept reuses its number. The connection map's entry for that
// number must then name second, not first.
TEST(CommunicationMgr, ConnectionWhoseNumberIsReusedStaysUsableAndNeverClosesTheNewcomer) {
  CommunicationMgr server("TCP", 10000);
  server.setIPAddressPort("127.0.0.1", 0);
  ASSERT_EQ(server.bind(), 0);
  ASSERT_EQ(server.listen(), 0);
  const int port = testsupport::localPort(server.mSocket);
  // Both clients first: a client socket made later could take the freed
  // number itself.
  OwnedFd firstClient = testsupport::connectTo(port);
  OwnedFd secondClient = testsupport::connectTo(port);
  CommunicationMgr* first = server.accept();
  ASSERT_NE(first, nullptr);
  const int number = first->mSocket;
  first->close();
  CommunicationMgr* second = server.accept();
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->mSocket, number);
  EXPECT_EQ(server.mConnections.at(number).get(), second);

  // The older manager is still alive for whoever holds it.
  EXPECT_EQ(first->mSocket, 0);
  A6Message message(166);
  EXPECT_EQ(printedBy([&] { EXPECT_EQ(first->write(message), -1); }).err,
            "Error in CommunicationMgr::write: no socket\n");
  EXPECT_EQ(second->write(message), 3);
  EXPECT_EQ(testsupport::receiveSome(secondClient.get()).size(), 3u);
}

// A second close on an already-closed manager returns 0, and neither it nor the destructor may
// close the number that dup2 has given to someone else.
TEST(CommunicationMgr, CloseThenDestroyClosesTheDescriptorOnce) {
  int number = -1;
  OwnedFd newcomer;
  {
    StreamLink link;
    number = link.mgr.mSocket;
    EXPECT_EQ(link.mgr.close(), 0);
    EXPECT_EQ(link.mgr.mSocket, 0);
    EXPECT_EQ(link.mgr.mBuffer->mSocket, 0);
    EXPECT_FALSE(testsupport::isOpen(number));
    // Someone else now holds the freed number.
    newcomer = OwnedFd(::dup2(link.peer.get(), number));
    ASSERT_EQ(newcomer.get(), number);
    EXPECT_EQ(link.mgr.close(), 0);
  }
  EXPECT_TRUE(testsupport::isOpen(number));
}

// setSocket closes the old descriptor and stores the new one in both the manager and its buffer.
TEST(CommunicationMgr, SetSocketClosesThePreviousOne) {
  StreamLink link;
  const int previous = link.mgr.mSocket;
  auto ends = testsupport::streamPair();
  const int next = ends.first.release();
  link.mgr.setSocket(next);
  EXPECT_FALSE(testsupport::isOpen(previous));
  EXPECT_EQ(link.mgr.mSocket, next);
  EXPECT_EQ(link.mgr.mBuffer->mSocket, next);
}

// Time-outs on both ends turn a hang into a failure. 5 bytes are the 3-byte A6 header plus 2
// payload bytes; 12 are the 8-byte header plus 4.
TEST(CommunicationMgr, TcpServerAndClientExchangePacketsBothWays) {
  VerbosityScope quiet(0);
  CommunicationMgr server("TCP", 10000);
  server.setIPAddressPort("localhost", 0);
  ASSERT_EQ(server.bind(), 0);
  ASSERT_EQ(server.listen(), 0);
  CommunicationMgr client("TCP", 10000);
  client.setIPAddressPort("127.0.0.1", testsupport::localPort(server.mSocket));
  ASSERT_EQ(client.connect(), 0);
  testsupport::setTimeouts(client.mSocket);
  CommunicationMgr* connection = server.accept();
  ASSERT_NE(connection, nullptr);
  testsupport::setTimeouts(connection->mSocket);

  A6Message command(166);
  command.mCommandID = 1;
  command.setPayload("\x12\x34", 2);
  ASSERT_EQ(client.write(command), 5);
  A6Message got;
  ASSERT_EQ(connection->read(got), 0);
  EXPECT_EQ(bytesOf(got.data(), got.packetSize()), bytesOf(command.data(), command.packetSize()));

  CommandSet reply = registerReply(7, {1, 2, 3, 4});
  ASSERT_EQ(connection->write(reply), 12);
  CommandSet answer;
  ASSERT_EQ(client.read(answer), 0);
  EXPECT_EQ(bytesOf(answer.data(), answer.packetSize()), bytesOf(reply.data(), reply.packetSize()));
}

// After reading, updateDestinationFromSenderAddress points the server's writes at the client's
// port, so the reply reaches the client.
TEST(CommunicationMgr, UdpServerAnswersItsSenderAndSaysWhereTo) {
  CommunicationMgr server("UDP", 10000);
  server.setIPAddressPort("127.0.0.1", 0);
  ASSERT_EQ(server.bind(), 0);
  testsupport::setTimeouts(server.mSocket);
  OwnedFd client = testsupport::loopbackUdpSocket();
  CommandSet request(255);
  request.mRW = 0xC0;
  request.mCommandID = 12;
  request.setAddress(12);
  ASSERT_TRUE(testsupport::sendDatagramTo(client.get(), testsupport::localPort(server.mSocket),
                                          bytesOf(request.data(), request.packetSize())));
  CommandSet received;
  ASSERT_EQ(server.read(received), 0);
  EXPECT_EQ(received.rw(), 0xC0);
  EXPECT_EQ(received.address(), 12u);

  const Printed p = printedBy([&] { server.mBuffer->updateDestinationFromSenderAddress(); });
  EXPECT_EQ(p.out, "Update destination address to host=127.0.0.1, port=" +
                       std::to_string(testsupport::localPort(client.get())) + "\n");
  CommandSet reply = registerReply(1, {31});
  ASSERT_EQ(server.write(reply), 9);
  EXPECT_EQ(testsupport::receiveSome(client.get()),
            (std::vector<unsigned char>{0xFF, 0xC8, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x1F}));
}

// The register link's pattern, many times over: one request, one reply,
// each reply read whole through the same manager whatever the ring's
// position. Payload lengths vary so that replies straddle the ring's end
// at every offset.
TEST(CommunicationMgr, UdpClientReadsTensOfThousandsOfRepliesIntact) {
  VerbosityScope quiet(VerbosityLevel::kErrors);
  OwnedFd board = testsupport::loopbackUdpSocket();
  CommunicationMgr client;
  client.createBuffer(10000, "UDP");
  client.setIPAddressPort("127.0.0.1", testsupport::localPort(board.get()));
  ASSERT_EQ(client.createUDPSocket(), 0);
  // Every reply is already waiting when it is read; a short time-out turns
  // a lost or cut reply into a prompt failure rather than a long wait.
  testsupport::setTimeouts(client.mSocket, std::chrono::milliseconds(20));

  // Each round trip's reply carries 1 + i % 37 payload bytes, 9 to 45 bytes in all, so over many
  // trips the replies start at every position in the ring.
  constexpr int kRoundTrips = 30000;
  for (int i = 0; i < kRoundTrips; ++i) {
    CommandSet request(255);
    request.mRW = 0xC0;
    request.setAddress(static_cast<unsigned int>(i));
    ASSERT_EQ(client.write(request), 8);

    // The board answers to the address it received from, as a real peer would.
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    unsigned char incoming[64];
    ASSERT_EQ(::recvfrom(board.get(), incoming, sizeof incoming, 0, reinterpret_cast<sockaddr*>(&sender),
                         &senderLength),
              8)
        << "request " << i;
    std::vector<unsigned char> payload(1 + i % 37);
    // Payload bytes are i + k truncated to a byte, so each reply's content differs from its
    // neighbours'.
    for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<unsigned char>(i + k);
    const CommandSet reply = registerReply(static_cast<unsigned int>(i), payload);
    ASSERT_EQ(::sendto(board.get(), reply.data(), reply.packetSize(), 0, reinterpret_cast<sockaddr*>(&sender),
                       senderLength),
              reply.packetSize());

    CommandSet answer;
    ASSERT_EQ(client.read(answer), 0) << "reply " << i;
    ASSERT_EQ(bytesOf(answer.data(), answer.packetSize()), bytesOf(reply.data(), reply.packetSize()))
        << "reply " << i;
  }
  // After every reply has been read whole, nothing may be left over in the ring.
  EXPECT_TRUE(client.mBuffer->empty());
}

}  // namespace
