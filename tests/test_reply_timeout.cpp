// The opt-in reply time-out of the socket manager and the checks a UDP
// client makes on what it receives: a silent, late, lying or foreign peer
// must never hang the host or be taken for the board's answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "comm/A6Message.h"
#include "comm/CommandSet.h"
#include "comm/CommunicationMgr.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/OutputCapture.h"

using testsupport::contains;
using testsupport::OwnedFd;
using testsupport::VerbosityScope;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr int kShortTimeoutMs = 50;

CommandSet packet(int rw, int id, const Bytes& payload) {
  CommandSet p(0xFF);
  p.mRW = static_cast<std::uint8_t>(rw);
  p.mCommandID = static_cast<std::uint8_t>(id);
  p.setAddress(static_cast<unsigned int>(id));
  p.setPayload(reinterpret_cast<const char*>(payload.data()), static_cast<int>(payload.size()));
  return p;
}

Bytes bytesOf(const CommandSet& p) { return Bytes(p.data(), p.data() + p.packetSize()); }

// A UDP client set up the way the register controllers set theirs up, and
// the test's own board socket it talks to.
struct UdpClientFixture {
  explicit UdpClientFixture(int timeoutMs) {
    client.createBuffer(10000, "UDP");
    client.setIPAddressPort("127.0.0.1", testsupport::localPort(board.get()));
    client.createUDPSocket();
    client.setReceiveTimeout(timeoutMs);
  }
  // Sends a request and lets the board take it; the client's port is known
  // from then on.
  void request(int id) {
    CommandSet r = packet(0x80, id, {0x01});
    ASSERT_EQ(client.write(r), r.packetSize());
    ASSERT_EQ(testsupport::receiveSome(board.get()), bytesOf(r));
    clientPort = testsupport::localPort(client.mSocket);
  }
  void boardSends(const Bytes& datagram) {
    ASSERT_TRUE(testsupport::sendDatagramTo(board.get(), clientPort, datagram));
  }

  OwnedFd board = testsupport::loopbackUdpSocket();
  CommunicationMgr client;
  int clientPort = 0;
};

std::string capturedStderrOf(const std::function<void()>& action) {
  ::testing::internal::CaptureStderr();
  action();
  return ::testing::internal::GetCapturedStderr();
}

// Runs `action` in a child process and gives its exit status, or -1 when it
// had not ended within `limit` (it is then killed and reaped). For code
// whose failure would be to wait for ever.
int exitStatusWithin(std::chrono::milliseconds limit, const std::function<int()>& action) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(action());
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ReplyTimeout, IsOffUntilAsked) {
  CommunicationMgr manager("UDP", 10000);
  EXPECT_EQ(manager.receiveTimeout(), 0);
  EXPECT_EQ(manager.mBuffer->receiveTimeout(), 0);
  manager.setReceiveTimeout(kShortTimeoutMs);
  manager.createBuffer(10000, "TCP");
  EXPECT_EQ(manager.mBuffer->receiveTimeout(), kShortTimeoutMs) << "a new buffer keeps the time-out";
  manager.setReceiveTimeout(-5);
  EXPECT_EQ(manager.receiveTimeout(), 0);
}

// Without the time-out a reply is whatever comes next on the link, as the
// controllers have always matched replies by order: a datagram that was
// already waiting is taken, nothing is discarded.
TEST(ReplyTimeout, WithoutItAWaitingDatagramIsTakenAsTheReply) {
  UdpClientFixture f(0);
  f.request(12);
  const CommandSet stale = packet(0x88, 12, {});
  f.boardSends(bytesOf(stale));
  // Give the datagram time to be queued before the next request goes out.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  f.request(13);
  CommandSet reply;
  const std::string err = capturedStderrOf([&] { ASSERT_EQ(f.client.read(reply), 0); });
  EXPECT_EQ(bytesOf(reply), bytesOf(stale));
  EXPECT_EQ(err, "");
}

struct SilentPeerCase {
  const char* name;
  bool datagram;    // UDP client, else a stream
  bool commandSet;  // packet kind read
  int verbosity;
  const char* error;  // expected on standard error
};

void PrintTo(const SilentPeerCase& c, std::ostream* os) { *os << c.name; }

class SilentPeer : public ::testing::TestWithParam<SilentPeerCase> {};

TEST_P(SilentPeer, FailsTheReadWhenTheTimeRunsOut) {
  const SilentPeerCase c = GetParam();
  VerbosityScope verbosity(c.verbosity);
  UdpClientFixture udp(kShortTimeoutMs);
  auto ends = testsupport::streamPair();
  CommunicationMgr stream("TCP", 10000);
  stream.setSocket(ends.first.release());
  stream.setReceiveTimeout(kShortTimeoutMs);
  CommunicationMgr& manager = c.datagram ? udp.client : stream;

  int result = 0;
  const std::string err = capturedStderrOf([&] {
    if (c.commandSet) {
      CommandSet p;
      result = manager.read(p);
    } else {
      A6Message p;
      result = manager.read(p);
    }
  });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Links, SilentPeer,
    ::testing::Values(
        SilentPeerCase{"UdpCommandSet", true, true, 200,
                       "Error while reading CommandSet header: timed out, nothing arrived within 50 ms\n"},
        SilentPeerCase{"StreamCommandSet", false, true, 200,
                       "Error while reading CommandSet header: timed out, nothing arrived within 50 ms\n"},
        SilentPeerCase{"StreamA6Message", false, false, 200,
                       "Error while reading A6Message header: timed out, nothing arrived within 50 ms\n"},
        SilentPeerCase{"QuietBelowErrorLevel", true, true, 199, ""}),
    [](const ::testing::TestParamInfo<SilentPeerCase>& info) { return std::string(info.param.name); });

// A faulty first reply must not spoil the second request: whatever is left
// of it, or arrives late, is thrown away before the next request goes out.
struct StaleReplyCase {
  const char* name;
  Bytes firstReply;         // what the board sends after the first request
  bool sentLate;            // only after the client gave up waiting
  int firstResult;          // of the client's first read
  const char* discardNote;  // part of the level-200 line of the discard
};

void PrintTo(const StaleReplyCase& c, std::ostream* os) { *os << c.name; }

class StaleReply : public ::testing::TestWithParam<StaleReplyCase> {};

TEST_P(StaleReply, IsDiscardedBeforeTheNextRequest) {
  const StaleReplyCase c = GetParam();
  VerbosityScope verbosity(VerbosityLevel::kErrors);
  UdpClientFixture f(kShortTimeoutMs);
  f.request(12);
  if (!c.sentLate) f.boardSends(c.firstReply);
  CommandSet reply;
  capturedStderrOf([&] { EXPECT_EQ(f.client.read(reply), c.firstResult); });
  if (c.sentLate) f.boardSends(c.firstReply);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  std::string err = capturedStderrOf([&] { f.request(13); });
  const CommandSet good = packet(0xC8, 13, {0x2A});
  f.boardSends(bytesOf(good));
  ASSERT_EQ(f.client.read(reply), 0);
  EXPECT_EQ(bytesOf(reply), bytesOf(good));
  EXPECT_TRUE(contains(err, c.discardNote)) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StaleReply,
    ::testing::Values(StaleReplyCase{"LateReply", bytesOf(packet(0x88, 12, {})), true, -1,
                                     "Error: discarded a datagram of 8 bytes from 127.0.0.1:"},
                      // Announces 10 payload bytes, carries 2: the header is taken, the
                      // payload wait times out, the 2 bytes stay behind.
                      StaleReplyCase{"LyingLengthByte",
                                     {0xFF, 0x88, 12, 10, 0, 0, 0, 12, 1, 2},
                                     false,
                                     -1,
                                     "Error: discarded 2 unread bytes received before this request"},
                      StaleReplyCase{"TruncatedDatagram",
                                     {0xFF, 0x88, 12, 0, 0},
                                     false,
                                     -1,
                                     "Error: discarded 5 unread bytes received before this request"},
                      // Announces nothing, carries 3 more bytes: the read succeeds, the
                      // tail would otherwise start the next reply.
                      StaleReplyCase{"TrailingBytes",
                                     {0xFF, 0x88, 12, 0, 0, 0, 0, 12, 7, 7, 7},
                                     false,
                                     0,
                                     "Error: discarded 3 unread bytes received before this request"}),
    [](const ::testing::TestParamInfo<StaleReplyCase>& info) { return std::string(info.param.name); });

TEST(ReplyTimeout, StreamClosedMidPacketEndsTheReadAtOnce) {
  VerbosityScope verbosity(VerbosityLevel::kErrors);
  auto ends = testsupport::streamPair();
  CommunicationMgr client("TCP", 10000);
  client.setSocket(ends.first.release());
  client.setReceiveTimeout(60000);
  ASSERT_TRUE(testsupport::sendAll(ends.second.get(), {0xA6, 0x01, 0x05, 0xB4, 0x50}));
  ends.second.reset();
  A6Message message;
  const std::string err = capturedStderrOf([&] { EXPECT_EQ(client.read(message), -1); });
  EXPECT_EQ(err, "Error while reading message payload of 5 bytes: the peer closed the connection\n");
}

// Datagrams from anyone but the board are not replies; the one that is
// arrives after them and is still taken.
struct ForeignSenderCase {
  const char* name;
  const char* address;  // of the foreign socket
  bool boardPort;       // foreign socket on the board's port number
};

void PrintTo(const ForeignSenderCase& c, std::ostream* os) { *os << c.name; }

class ForeignSender : public ::testing::TestWithParam<ForeignSenderCase> {};

TEST_P(ForeignSender, IsDroppedAndTheWaitGoesOn) {
  const ForeignSenderCase c = GetParam();
  VerbosityScope verbosity(VerbosityLevel::kErrors);
  UdpClientFixture f(0);
  f.request(32);
  const int boardPort = testsupport::localPort(f.board.get());

  OwnedFd foreign(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(c.boardPort ? boardPort : 0));
  ASSERT_EQ(::inet_pton(AF_INET, c.address, &local.sin_addr), 1);
  ASSERT_EQ(::bind(foreign.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  const int foreignPort = testsupport::localPort(foreign.get());
  ASSERT_TRUE(testsupport::sendDatagramTo(foreign.get(), f.clientPort, bytesOf(packet(0xC8, 32, {0xFF}))));
  const CommandSet real = packet(0xC8, 32, {0x05});
  f.boardSends(bytesOf(real));

  CommandSet reply;
  const std::string err = capturedStderrOf([&] { ASSERT_EQ(f.client.read(reply), 0); });
  EXPECT_EQ(bytesOf(reply), bytesOf(real));
  EXPECT_EQ(err, "Error: dropped a datagram of 9 bytes from " + std::string(c.address) + ":" +
                     std::to_string(foreignPort) +
                     ", replies are taken only from 127.0.0.1:" + std::to_string(boardPort) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Senders, ForeignSender,
                         ::testing::Values(ForeignSenderCase{"OtherPort", "127.0.0.1", false},
                                           ForeignSenderCase{"OtherAddressSamePort", "127.0.0.2", true}),
                         [](const ::testing::TestParamInfo<ForeignSenderCase>& info) {
                           return std::string(info.param.name);
                         });

// A flood from another sender while the board takes its time: with a
// time-out set, the dropped datagrams do not use up the wait (the board's
// reply after them is still taken), and they are counted rather than
// printed one line each.
TEST(ReplyTimeout, AFloodFromAnotherSenderNeitherEndsTheWaitNorFloodsTheTerminal) {
  VerbosityScope verbosity(VerbosityLevel::kErrors);
  UdpClientFixture f(5000);
  f.request(32);
  OwnedFd stranger = testsupport::loopbackUdpSocket();
  const CommandSet real = packet(0xC8, 32, {0x05});
  constexpr int kFlood = 3000;
  std::thread flood([&] {
    // Bursts small enough for the client's receive queue, so that every
    // datagram reaches the client's receives.
    for (int sent = 0; sent < kFlood; sent += 50) {
      for (int i = 0; i < 50; ++i)
        testsupport::sendDatagramTo(stranger.get(), f.clientPort, bytesOf(packet(0xC8, 32, {0xFF})));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    testsupport::sendDatagramTo(f.board.get(), f.clientPort, bytesOf(real));
  });
  CommandSet reply;
  int status = -1;
  std::string err = capturedStderrOf([&] { status = f.client.read(reply); });
  flood.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(bytesOf(reply), bytesOf(real));
  // The next request reports the drops not yet counted in a line.
  err += capturedStderrOf([&] { f.client.discardStaleInput(); });
  EXPECT_LE(testsupport::occurrences(err, "\n"), 3 + 3) << err;
  EXPECT_TRUE(contains(err, "(further drops are counted, not shown)\n")) << err;
  EXPECT_TRUE(contains(err, "more datagrams from senders other than 127.0.0.1:")) << err;
}

// A board whose listener has a full queue answers no connection attempt:
// without a bound the system keeps trying for minutes. With the time-out
// set, the connect gives up after it.
TEST(ReplyTimeout, BoundsTheConnectToAListenerWithAFullQueue) {
  OwnedFd listener = testsupport::loopbackTcpSocket(false);
  ASSERT_TRUE(listener.valid());
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  const int port = testsupport::localPort(listener.get());
  // Connections that the queue takes until one is left waiting.
  std::vector<OwnedFd> queued;
  for (int i = 0; i < 16; ++i) {
    OwnedFd client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    const sockaddr_in address = testsupport::loopbackAddress(port);
    ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    pollfd watched{client.get(), POLLOUT, 0};
    const bool done = ::poll(&watched, 1, 200) > 0;
    queued.push_back(std::move(client));
    if (!done) break;
  }
  ASSERT_LT(queued.size(), 16u) << "the listener's queue never filled";
  const std::string err = capturedStderrOf([&] {
    const int status = exitStatusWithin(std::chrono::seconds(20), [&] {
      CommunicationMgr client;
      client.createBuffer(10000, "TCP");
      client.setIPAddressPort("127.0.0.1", port);
      client.setReceiveTimeout(300);
      return client.connect() == -2 ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "-1 means it was still connecting";
  });
  EXPECT_TRUE(contains(err, "Could not connect socket to any address")) << err;
}

// Nothing listens on the board's port: the system says so, and the request
// fails with a clear line instead of waiting for ever, with or without a
// time-out.
TEST(UnreachableBoard, FailsTheRequestWithAClearMessage) {
  VerbosityScope verbosity(VerbosityLevel::kErrors);
  int closedPort = 0;
  {
    OwnedFd gone = testsupport::loopbackUdpSocket();
    closedPort = testsupport::localPort(gone.get());
  }
  for (int timeoutMs : {0, 60000}) {
    SCOPED_TRACE(timeoutMs);
    const std::string err = capturedStderrOf([&] {
      const int status = exitStatusWithin(std::chrono::seconds(10), [&] {
        CommunicationMgr client;
        client.createBuffer(10000, "UDP");
        client.setIPAddressPort("127.0.0.1", closedPort);
        client.createUDPSocket();
        client.setReceiveTimeout(timeoutMs);
        CommandSet request = packet(0xC0, 32, {0});
        CommandSet reply;
        const bool failed = client.write(request) == request.packetSize() && client.read(reply) == -1;
        // A second request fails the same way: nothing is left over.
        const bool againFailed = client.write(request) == request.packetSize() && client.read(reply) == -1;
        return failed && againFailed ? 0 : 1;
      });
      EXPECT_EQ(status, 0) << "-1 means it was still waiting";
    });
    EXPECT_TRUE(contains(
        err, "Error while reading CommandSet header: the peer 127.0.0.1:" + std::to_string(closedPort) +
                 " is unreachable (the system reports its port closed)\n"))
        << err;
  }
}

}  // namespace
