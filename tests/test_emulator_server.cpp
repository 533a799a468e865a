// The board emulator on real loopback sockets: framing of the command
// link, datagrams of the register link, read-backs and the fault knobs.
// The emulator runs in a thread of the test, on ports the kernel picks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/EmulatedBoard.h"
#include "emulator/EmulatorServer.h"
#include "tests/support/LoopbackSockets.h"

namespace {

using Bytes = std::vector<unsigned char>;

// These messages are sent unchanged by most tests; only the address-sweep test copies the write
// message and rewrites its byte 5, keeping bit 7 and putting the address in the bits above bit 0.
const Bytes kWrite29Is7 = {0xA6, 0x01, 0x05, 0xB4, 0x10, 0x3A, 0x00, 0x0E};
const Bytes kRead29 = {0xA6, 0x01, 0x05, 0xB4, 0x08, 0x3A, 0x00, 0x00};
const Bytes kStatus32 = {0xA6, 0x10, 0x01, 0x20};
const Bytes kUdpWrite29Is7 = {0xFF, 0x80, 0x0C, 0x05, 0, 0, 0, 0x0C, 0x00, 0x1D, 0x00, 0x07, 0x01};
const Bytes kUdpRead33 = {0xFF, 0xC0, 0x21, 0x01, 0, 0, 0, 0x21, 0x00};
const Bytes kUdpReadBack29 = {0xFF, 0x80, 0x09, 0x03, 0, 0, 0, 0x09, 0x00, 0x1D, 0x01};

// Joins the parts in order into one buffer, so several messages leave in a single send and reach
// the board coalesced on the stream.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Register read answer for a value, as the host reads it off the stream.
Bytes readAnswer(int address, unsigned int value) {
  // For address 29 and value 7 this builds the three header bytes, 29 zero bytes, the three value
  // bytes ending 0x00 0x07, then 7 zero bytes: 42 bytes in all, with the value record starting at
  // index 32.
  Bytes bytes{0xEA, 0x00, static_cast<unsigned char>(address)};
  bytes.resize(bytes.size() + static_cast<std::size_t>(address), 0);
  const Bytes valueRecord{0xEC, static_cast<unsigned char>(value >> 8),
                          static_cast<unsigned char>(value & 0xFF)};
  bytes.insert(bytes.end(), valueRecord.begin(), valueRecord.end());
  // Only the value's low byte sets the trailing padding, so a value of 0x0107 would still pad by
  // 7.
  bytes.resize(bytes.size() + (value & 0xFF), 0);
  return bytes;
}

using testsupport::OwnedFd;

// Every receive in these peers calls this first, so no test can wait on a socket without bound.
void setReceiveTimeout(int fd, int ms) { testsupport::setTimeouts(fd, std::chrono::milliseconds(ms)); }

// A host end of the command link with bounded receives.
class CommandLinkPeer {
 public:
  // A failed connect neither throws nor asserts; it only leaves `connected` false, which is why
  // tests check it with ASSERT_TRUE before relying on the link.
  explicit CommandLinkPeer(int port) : mFd(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    testsupport::setTimeouts(mFd.get());
    connected = ::connect(mFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }

  // A failing ASSERT_TRUE inside a void member returns only from this function, so the test itself
  // keeps running after a failed send.
  void send(const Bytes& bytes) const { ASSERT_TRUE(testsupport::sendAll(mFd.get(), bytes)); }
  // Up to n bytes: fewer when the time-out passes or the board closes.
  Bytes receive(std::size_t n, int timeoutMs = 3000) const {
    setReceiveTimeout(mFd.get(), timeoutMs);
    Bytes got;
    // The stream may hand back the answer in pieces, so reads are gathered until n bytes arrive;
    // an empty read ends the loop early, and callers detect that by comparing sizes.
    while (got.size() < n) {
      const Bytes some = testsupport::receiveSome(mFd.get(), n - got.size());
      if (some.empty()) break;
      got.insert(got.end(), some.begin(), some.end());
    }
    return got;
  }
  // True when the board has closed the connection (within the time-out).
  bool closedByBoard() const {
    setReceiveTimeout(mFd.get(), 3000);
    unsigned char byte;
    // recv returns 0 only on an orderly close; a time-out gives -1 and arriving data gives 1, and
    // both of those count as not closed.
    return recv(mFd.get(), &byte, 1, 0) == 0;
  }

  bool connected = false;

 private:
  OwnedFd mFd;
};

class RegisterLinkPeer {
 public:
  // The socket stays unconnected, and every datagram is addressed to the board's port explicitly.
  explicit RegisterLinkPeer(int port) : mFd(testsupport::loopbackUdpSocket()), mPort(port) {}

  void send(const Bytes& bytes) const { ASSERT_TRUE(testsupport::sendDatagramTo(mFd.get(), mPort, bytes)); }
  std::optional<Bytes> receive(int timeoutMs = 3000) const {
    setReceiveTimeout(mFd.get(), timeoutMs);
    // One call takes one datagram of up to 1024 bytes; an empty result becomes nullopt, which the
    // tests read as no reply within the time-out.
    Bytes got = testsupport::receiveSome(mFd.get(), 1024);
    if (got.empty()) return std::nullopt;
    return got;
  }
  // The tests use the optional's truth as "a reply came", and its contents when they compare the
  // answer bytes.
  std::optional<Bytes> exchange(const Bytes& request) const {
    send(request);
    return receive();
  }

 private:
  OwnedFd mFd;
  int mPort;
};

class ServedBoard : public testing::Test {
 protected:
  // Port 0 for both links lets the kernel choose; tcpPort and udpPort report the chosen ports. If
  // open fails, the assertion returns before the thread exists, so stop later does nothing.
  void start(FaultKnobs faults = {}) {
    server = std::make_unique<EmulatorServer>(board, log, faults);
    std::string error;
    ASSERT_TRUE(server->open("127.0.0.1", 0, 0, error)) << error;
    thread = std::thread([this] { server->run(); });
  }
  // The joinable check lets a test call stop before reading counters, with TearDown calling it
  // again harmlessly. Joining also makes sure the server thread no longer touches board or server
  // state while the test reads it.
  void stop() {
    if (!thread.joinable()) return;
    server->stop();
    thread.join();
  }
  void TearDown() override { stop(); }
  int tcpPort() const { return server->tcpPort(); }
  int udpPort() const { return server->udpPort(); }

  // Declaration order matters: the streams, log and board are built before the server and
  // destroyed after it, so the server never outlives what it writes to.
  std::ostringstream out;
  std::ostringstream err;
  EmulatorLog log{out, err, EmulatorLog::kQuiet};
  EmulatedBoard board{{{1, 0}}, log};
  std::unique_ptr<EmulatorServer> server;
  std::thread thread;
};

TEST_F(ServedBoard, RegisterWrittenOnTheCommandLinkReadsBackAsTwoRecords) {
  start();
  CommandLinkPeer host(tcpPort());
  ASSERT_TRUE(host.connected);
  host.send(kWrite29Is7);
  host.send(kRead29);
  const Bytes expected = readAnswer(29, 7);
  EXPECT_EQ(host.receive(expected.size()), expected);
}

// A stream delivers messages cut anywhere and several at a time.
TEST_F(ServedBoard, MessagesSplitAndCoalescedOnTheStreamAreAllServed) {
  start();
  CommandLinkPeer host(tcpPort());
  // Each byte of the write goes out in its own send, so the board must reassemble a message cut at
  // every position.
  for (unsigned char byte : kWrite29Is7) host.send({byte});
  host.send(concat({kRead29, kStatus32, kRead29}));
  const Bytes answers = concat({readAnswer(29, 7), {0x20, 0x01, 0x00}, readAnswer(29, 7)});
  EXPECT_EQ(host.receive(answers.size()), answers);
}

TEST_F(ServedBoard, MalformedCommandMessagesAreSkippedAndServingGoesOn) {
  start();
  CommandLinkPeer host(tcpPort());
  const Bytes wrongType = {0x55, 0x01, 0x02, 0xB0, 0x80};
  const Bytes badPattern = {0xA6, 0x01, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  host.send(concat({wrongType, badPattern, kStatus32}));
  EXPECT_EQ(host.receive(3), (Bytes{0x20, 0x00, 0x00}));
  // Stopping first joins the server thread, so the counters read below are final.
  stop();
  EXPECT_EQ(board.mStats.commandLinkRejected, 2u);
  EXPECT_EQ(board.mChips[0].counters.bunchCounterResets, 0u);
}

TEST_F(ServedBoard, HostVanishingMidMessageLeavesTheBoardServing) {
  start();
  {
    CommandLinkPeer first(tcpPort());
    first.send({0xA6, 0x01, 0x05, 0xB4});  // announces 5 bytes, brings 1
  }
  CommandLinkPeer second(tcpPort());
  second.send(kStatus32);
  EXPECT_EQ(second.receive(3).size(), 3u);
  RegisterLinkPeer udp(udpPort());
  // An answer on the register link shows the whole server, not only the second connection, kept
  // serving.
  EXPECT_TRUE(udp.exchange(kUdpRead33));
  stop();
  EXPECT_NE(err.str().find("left 4 bytes of an unfinished message"), std::string::npos) << err.str();
  EXPECT_EQ(board.mChips[0].counters.registerWrites, 0u);
}

TEST_F(ServedBoard, StopStillHandlesWhatArrivedBeforeIt) {
  start();
  {
    CommandLinkPeer host(tcpPort());
    for (int address = 0; address < 36; ++address) {
      Bytes write = kWrite29Is7;
      write[5] = static_cast<unsigned char>((write[5] & 0x80) | (address << 1));  // field bits 5-0
      host.send(write);
    }
    RegisterLinkPeer udp(udpPort());
    udp.send({0xFF, 0x80, 0x21, 0x01, 0, 0, 0, 0x21, 0x00});  // chip mask 0
    // The stop comes right after the sends, with the command connection still open, so the checks
    // below prove that data queued before the stop was handled before run returned.
    stop();
  }
  for (int address = 0; address < 36; ++address) EXPECT_EQ(board.mChips[0].registers[address], 7) << address;
  EXPECT_EQ(board.mChipMask, 0u);
}

TEST_F(ServedBoard, RegisterLinkAcknowledgesWritesAndAnswersReads) {
  start();
  RegisterLinkPeer host(udpPort());
  EXPECT_EQ(host.exchange(kUdpWrite29Is7), (Bytes{0xFF, 0x88, 0x0C, 0x00, 0, 0, 0, 0x0C}));
  EXPECT_EQ(host.exchange(kUdpRead33), (Bytes{0xFF, 0xC8, 0x21, 0x01, 0, 0, 0, 0x21, 0x01}));
  // Three bytes are too short to be a request; the unchanged answer to the next read shows the
  // board went on serving.
  host.send({0xFF, 0x80, 0x0C});  // short: dropped without an answer
  EXPECT_EQ(host.exchange(kUdpRead33), (Bytes{0xFF, 0xC8, 0x21, 0x01, 0, 0, 0, 0x21, 0x01}));
  stop();
  EXPECT_EQ(board.mChips[0].registers[29], 7);
  EXPECT_EQ(board.mStats.registerLinkRejected, 1u);
}

TEST_F(ServedBoard, ReadBackRequestSendsTheValueOnTheNewestCommandLink) {
  start();
  CommandLinkPeer older(tcpPort());
  CommandLinkPeer newest(tcpPort());
  // The older peer connects first but never sends, so the board has to pick the newer connection
  // for the read-back.
  newest.send(kStatus32);  // the board has seen this connection once it answers
  ASSERT_EQ(newest.receive(3).size(), 3u);
  RegisterLinkPeer host(udpPort());
  ASSERT_TRUE(host.exchange(kUdpWrite29Is7));
  EXPECT_EQ(host.exchange(kUdpReadBack29), (Bytes{0xFF, 0x88, 0x09, 0x00, 0, 0, 0, 0x09}));
  EXPECT_EQ(newest.receive(12), (Bytes{0xFF, 0xC8, 0x09, 0x04, 0, 0, 0, 0x1D, 0x00, 0x1D, 0x00, 0x07}));
  // The short 100 ms wait keeps this negative check from slowing the test.
  EXPECT_TRUE(older.receive(1, 100).empty());
}

TEST_F(ServedBoard, ReadBackWithoutCommandLinkIsAcknowledgedAndReported) {
  start();
  RegisterLinkPeer host(udpPort());
  EXPECT_TRUE(host.exchange(kUdpReadBack29));
  stop();
  EXPECT_EQ(server->mStats.repliesWithoutConnection, 1u);
  EXPECT_NE(err.str().find("no command-link connection"), std::string::npos);
}

// The board serves a bounded number of hosts at once; one more waits in
// the backlog until a place is free, and is then served as usual.
TEST_F(ServedBoard, HostsBeyondTheLimitWaitForAFreePlace) {
  start();
  std::vector<std::unique_ptr<CommandLinkPeer>> hosts;
  // Each host is confirmed served before the next one connects, so all 64 hold places in the
  // server before the extra host arrives.
  for (int i = 0; i < 64; ++i) {
    hosts.push_back(std::make_unique<CommandLinkPeer>(tcpPort()));
    hosts.back()->send(kStatus32);
    ASSERT_EQ(hosts.back()->receive(3).size(), 3u) << "host " << i;
  }
  CommandLinkPeer waiting(tcpPort());
  ASSERT_TRUE(waiting.connected) << "the kernel's backlog takes it";
  waiting.send(kStatus32);
  // Two hundred milliseconds without an answer shows the waiting host is not yet served.
  EXPECT_TRUE(waiting.receive(3, 200).empty());
  // Destroying the first peer closes its connection and frees a place for the waiting host.
  hosts.front().reset();
  EXPECT_EQ(waiting.receive(3).size(), 3u);
}

// ---- fault knobs ----------------------------------------------------------

FaultKnobs oneKnob(unsigned int FaultKnobs::*knob, unsigned int value) {
  // The pointer to member picks which knob to set, and every other knob keeps its default.
  FaultKnobs faults;
  faults.*knob = value;
  return faults;
}

TEST_F(ServedBoard, DropEveryNthLeavesOutExactlyThoseReplies) {
  start(oneKnob(&FaultKnobs::dropEvery, 2));
  RegisterLinkPeer host(udpPort());
  EXPECT_TRUE(host.exchange(kUdpRead33));
  // The request is sent without exchange so that the dropped reply is awaited with only a short
  // time-out.
  host.send(kUdpRead33);
  EXPECT_FALSE(host.receive(300)) << "the second reply is dropped";
  EXPECT_TRUE(host.exchange(kUdpRead33));
  // Counted over both links: reply 4 (a status answer) is dropped too.
  CommandLinkPeer command(tcpPort());
  command.send(kStatus32);
  EXPECT_TRUE(command.receive(3, 300).empty());
  command.send(kStatus32);
  EXPECT_EQ(command.receive(3).size(), 3u);
}

TEST_F(ServedBoard, WrongCodeKnobSwapsCodesAndSpoilsTheValueRecord) {
  start(oneKnob(&FaultKnobs::wrongCodeEvery, 1));
  RegisterLinkPeer host(udpPort());
  CommandLinkPeer command(tcpPort());
  command.send(kStatus32);  // no code: unchanged
  EXPECT_EQ(command.receive(3), (Bytes{0x20, 0x00, 0x00}));
  EXPECT_EQ(host.exchange(kUdpWrite29Is7)->at(1), 0xC8);
  EXPECT_EQ(host.exchange(kUdpRead33)->at(1), 0x88);
  command.send(kRead29);
  Bytes expected = readAnswer(29, 7);
  // Index 32 is the first byte of the value record, after 3 header bytes and 29 padding bytes; the
  // knob changes it from 0xEC to 0xED.
  expected[3 + 29] = 0xED;
  EXPECT_EQ(command.receive(expected.size()), expected);
  EXPECT_TRUE(host.exchange(kUdpReadBack29));
  EXPECT_EQ(command.receive(12).at(1), 0x88);
}

TEST_F(ServedBoard, DelayedRepliesArriveLateAndInOrderWhileTheBoardServes) {
  start(oneKnob(&FaultKnobs::delayMs, 400));
  RegisterLinkPeer host(udpPort());
  host.send(kUdpWrite29Is7);
  host.send(kUdpRead33);
  // After the 50 ms wait finds nothing, the next two receives use the 3000 ms default, and both
  // replies arrive in the order the requests were sent.
  EXPECT_FALSE(host.receive(50)) << "nothing before the delay has passed";
  EXPECT_EQ(host.receive()->at(1), 0x88);
  EXPECT_EQ(host.receive()->at(1), 0xC8);
}

TEST_F(ServedBoard, CloseAfterNMessagesAnswersTheLastThenCloses) {
  // The write and the status request are the two messages; only the status is answered before the
  // close. The read on a new connection then shows the write still took effect and the register
  // value outlives the connection.
  start(oneKnob(&FaultKnobs::closeAfter, 2));
  CommandLinkPeer host(tcpPort());
  host.send(kWrite29Is7);
  host.send(kStatus32);
  EXPECT_EQ(host.receive(3).size(), 3u);
  EXPECT_TRUE(host.closedByBoard());
  CommandLinkPeer next(tcpPort());
  next.send(kRead29);
  const Bytes expected = readAnswer(29, 7);
  EXPECT_EQ(next.receive(expected.size()), expected);
}

}  // namespace
