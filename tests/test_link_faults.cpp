// Faults of a board, injected by the emulator's knobs or played by the
// test's own peer: a lost, wrong, late, truncated, lying or foreign reply and
// a command link that closes. Each has its outcome at the host, and the host
// serves the next request again wherever the link allows.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "comm/CommandSet.h"
#include "comm/GlobalConfig.h"
#include "daq/DaqControllerH.h"
#include "daq/DaqControllerN.h"
#include "tests/support/ControllerFixtures.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/OutputCapture.h"

namespace {

using testsupport::EmulatorProcess;
using testsupport::contains;
using testsupport::OwnedFd;
using testsupport::Printed;
using testsupport::printedBy;
using testsupport::VerbosityScope;
using Bytes = std::vector<unsigned char>;

// Writes chip register 29 of chip 0 through firmware register 12: 0 when
// acknowledged, -1 otherwise.
int writeRegister29(DaqControllerH& daq, unsigned short value) {
  char payload[] = {0, 29, static_cast<char>(value >> 8), static_cast<char>(value & 0xFF), 1};
  return daq.writeUDPCommand(12, 5, 12, payload);
}

// A controller with its links up to an emulator that runs with the given
// fault knobs on free ports (quiet but for problems with its input).
template <typename Controller>
struct HostAndBoard : testsupport::ControllerWithEmulator<Controller> {
  HostAndBoard(std::vector<std::string> knobs, int timeoutMs) {
    knobs.push_back("-q");
    this->connect(FEI4_BOARD_EMULATOR_PATH, std::move(knobs), timeoutMs);
  }
};

// One acknowledged write as the host sees it: the reply time-out in force,
// a pause first (for late replies to come in), and the result expected.
struct WriteStep {
  int timeoutMs;
  int pauseMs;
  int expected;
};

struct RegisterLinkFault {
  const char* name;
  std::vector<std::string> knobs;
  std::vector<WriteStep> steps;
  const char* errorNote;  // part of what the host prints on standard error, "" for nothing
};

void PrintTo(const RegisterLinkFault& c, std::ostream* os) { *os << c.name; }

class RegisterLinkFaults : public ::testing::TestWithParam<RegisterLinkFault> {};

TEST_P(RegisterLinkFaults, FailOnlyTheRequestTheyHit) {
  const RegisterLinkFault& c = GetParam();
  VerbosityScope verbosity(VerbosityLevel::kErrors);
  HostAndBoard<DaqControllerH> h(c.knobs, 0);
  ASSERT_TRUE(h.ready());
  DaqControllerH& daq = h.daq;

  std::vector<int> results;
  const Printed printed = printedBy([&] {
    unsigned short value = 0x100;
    for (const WriteStep& step : c.steps) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step.pauseMs));
      daq.mUdpComm.setReceiveTimeout(step.timeoutMs);
      results.push_back(writeRegister29(daq, ++value));
    }
  });
  std::vector<int> expected;
  for (const WriteStep& step : c.steps) expected.push_back(step.expected);
  EXPECT_EQ(results, expected);
  EXPECT_TRUE(contains(printed.err, c.errorNote)) << printed.err;

  // What the board holds is the last write it acknowledged.
  const testsupport::ProcessResult stopped = h.emulator->stop();
  EXPECT_EQ(testsupport::registerInSummary(stopped.out, 1, 0, 29), 0x100 + static_cast<int>(c.steps.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, RegisterLinkFaults,
    ::testing::Values(
        // The second reply is lost: only that request fails, and says why.
        RegisterLinkFault{"DroppedReply",
                          {"--drop-every", "2"},
                          {{300, 0, 0}, {300, 0, -1}, {300, 0, 0}},
                          "Error while reading CommandSet header: timed out, nothing arrived within 300 ms"},
        // A reply with another code than 0x88 is no acknowledgement.
        RegisterLinkFault{
            "WrongAcknowledgementCode", {"--wrong-code-every", "2"}, {{0, 0, 0}, {0, 0, -1}, {0, 0, 0}}, ""},
        // Late within the time-out: nothing to see but the wait.
        RegisterLinkFault{"DelayedReply", {"--delay-ms", "100"}, {{3000, 0, 0}, {3000, 0, 0}}, ""},
        // Later than the time-out: those requests fail; once a longer
        // time-out is set, the late acknowledgements that came in meanwhile
        // are thrown away and the next request gets its own.
        RegisterLinkFault{"ReplyLaterThanTheTimeout",
                          {"--delay-ms", "400"},
                          {{100, 0, -1}, {100, 0, -1}, {3000, 1000, 0}},
                          "Error: discarded a datagram of 8 bytes from 127.0.0.1:"}),
    [](const ::testing::TestParamInfo<RegisterLinkFault>& info) { return std::string(info.param.name); });

// Any other socket that writes to the controller's port is not the board:
// its datagram is dropped and the board's own acknowledgement is taken.
TEST(RegisterLinkFault, ForeignSenderIsIgnored) {
  VerbosityScope verbosity(VerbosityLevel::kErrors);
  HostAndBoard<DaqControllerH> h({}, 0);
  ASSERT_TRUE(h.ready());
  DaqControllerH& daq = h.daq;
  ASSERT_EQ(writeRegister29(daq, 1), 0);
  const int hostPort = testsupport::localPort(daq.mUdpComm.mSocket);

  OwnedFd foreign = testsupport::loopbackUdpSocket();
  const Bytes wrongCode = {0xFF, 0xC8, 12, 0, 0, 0, 0, 12};  // would fail the write if taken
  ASSERT_TRUE(testsupport::sendDatagramTo(foreign.get(), hostPort, wrongCode));
  int result = -2;
  const Printed printed = printedBy([&] { result = writeRegister29(daq, 2); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(printed.err, "Error: dropped a datagram of 8 bytes from 127.0.0.1:" +
                             std::to_string(testsupport::localPort(foreign.get())) +
                             ", replies are taken only from 127.0.0.1:" + std::to_string(h.emulator->udpPort()) +
                             "\n");
}

// A register read-back that comes after the time-out, on the command link,
// is thrown away before the next read's request: the next read shows its
// own register, not the late one.
TEST(RegisterLinkFault, LateReadBackIsNotTakenForTheNextRead) {
  VerbosityScope verbosity(VerbosityLevel::kErrors);
  HostAndBoard<DaqControllerH> h({"--delay-ms", "400"}, 100);
  ASSERT_TRUE(h.ready());
  DaqControllerH& daq = h.daq;
  const Printed late = printedBy([&] { daq.readRegister(0, 29); });
  EXPECT_TRUE(contains(late.err, "Error while reading CommandSet header: timed out")) << late.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the late answers come in meanwhile
  daq.mTcpComm.setReceiveTimeout(3000);
  daq.mUdpComm.setReceiveTimeout(3000);
  const Printed next = printedBy([&] { daq.readRegister(0, 30); });
  EXPECT_TRUE(contains(next.out, "  Address       : 30\n")) << next.out;
  EXPECT_FALSE(contains(next.out, "  Address       : 29\n")) << next.out;
  EXPECT_TRUE(contains(next.err, "Error: discarded 12 bytes that arrived before this request")) << next.err;
}

// Replies the emulator never sends, played by the test's own board socket.
struct MalformedReply {
  const char* name;
  Bytes reply;
  const char* errorNote;
};

void PrintTo(const MalformedReply& c, std::ostream* os) { *os << c.name; }

class MalformedReplies : public ::testing::TestWithParam<MalformedReply> {};

TEST_P(MalformedReplies, FailTheRequestAndLeaveTheNextOneIntact) {
  const MalformedReply& c = GetParam();
  VerbosityScope verbosity(VerbosityLevel::kErrors);
  OwnedFd board = testsupport::loopbackUdpSocket();
  OwnedFd commandLink = testsupport::loopbackTcpSocket(true);
  DaqControllerH daq;
  testsupport::connectController(daq, testsupport::localPort(commandLink.get()),
                                 testsupport::localPort(board.get()), 200);
  // The board's side: answers each request with the given bytes.
  auto answerNextRequest = [&](const Bytes& reply) {
    sockaddr_in host{};
    socklen_t length = sizeof host;
    unsigned char request[300];
    const ssize_t got =
        ::recvfrom(board.get(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&host), &length);
    ASSERT_GT(got, 0);
    ASSERT_EQ(
        ::sendto(board.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&host), length),
        static_cast<ssize_t>(reply.size()));
  };

  int first = -2;
  int second = -2;
  const Printed printed = printedBy([&] {
    std::thread peer([&] {
      answerNextRequest(c.reply);
      answerNextRequest({0xFF, 0x88, 12, 0, 0, 0, 0, 12});
    });
    first = writeRegister29(daq, 1);
    second = writeRegister29(daq, 2);
    peer.join();
  });
  EXPECT_EQ(first, -1) << "a reply that did not arrive whole acknowledges nothing";
  EXPECT_EQ(second, 0);
  EXPECT_TRUE(contains(printed.err, c.errorNote)) << printed.err;
}

INSTANTIATE_TEST_SUITE_P(Peer, MalformedReplies,
                         ::testing::Values(
                             // An acknowledgement whose length byte announces 10 payload bytes
                             // that never come.
                             MalformedReply{"LyingLengthByte",
                                            {0xFF, 0x88, 12, 10, 0, 0, 0, 12, 1, 2},
                                            "Error: discarded 2 unread bytes received before this request"},
                             MalformedReply{"TruncatedDatagram",
                                            {0xFF, 0x88, 12, 0, 0},
                                            "Error: discarded 5 unread bytes received before this request"}),
                         [](const ::testing::TestParamInfo<MalformedReply>& info) {
                           return std::string(info.param.name);
                         });

// The command link answers register reads; a fault hits one read-back, the
// next one returns the register again.
struct CommandLinkFault {
  const char* name;
  std::vector<std::string> knobs;
  int timeoutMs;
  std::vector<int> readBacks;  // results of successive readRegister(0, 29) after writing 7
  const char* note;            // part of standard output or error
};

void PrintTo(const CommandLinkFault& c, std::ostream* os) { *os << c.name; }

class CommandLinkFaults : public ::testing::TestWithParam<CommandLinkFault> {};

TEST_P(CommandLinkFaults, SpoilOnlyTheReadBackTheyHit) {
  const CommandLinkFault& c = GetParam();
  VerbosityScope verbosity(VerbosityLevel::kErrors);
  HostAndBoard<DaqControllerN> h(c.knobs, c.timeoutMs);
  ASSERT_TRUE(h.ready());
  DaqControllerN& daq = h.daq;
  std::vector<int> results;
  const Printed printed = printedBy([&] {
    daq.writeRegister(0, 29, 7);
    for (std::size_t i = 0; i < c.readBacks.size(); ++i) results.push_back(daq.readRegister(0, 29));
  });
  EXPECT_EQ(results, c.readBacks);
  EXPECT_TRUE(contains(printed.out + printed.err, c.note)) << printed.out << printed.err;
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, CommandLinkFaults,
    ::testing::Values(
        CommandLinkFault{"DroppedAnswer",
                         {"--drop-every", "2"},
                         300,
                         {7, 0, 7},
                         "Error while reading A6Message header: timed out, nothing arrived within 300 ms"},
        // The value record comes back with an undefined record type.
        CommandLinkFault{
            "WrongRecordType", {"--wrong-code-every", "2"}, 0, {7, 0, 7}, "<<< Decode Error! >>>"},
        CommandLinkFault{"DelayedAnswer", {"--delay-ms", "100"}, 3000, {7, 7}, ""}),
    [](const ::testing::TestParamInfo<CommandLinkFault>& info) { return std::string(info.param.name); });

// The board closes the command link after two messages. The host is not
// killed (no SIGPIPE), the read on the closed link fails at once, and a
// new configure() connects again to a board that still holds the register.
TEST(CommandLinkFault, ClosedLinkFailsTheReadAndConfigureReconnects) {
  VerbosityScope verbosity(VerbosityLevel::kErrors);
  HostAndBoard<DaqControllerN> h({"--close-after", "2"}, 3000);
  ASSERT_TRUE(h.ready());
  DaqControllerN& daq = h.daq;
  int beforeClose = -2, afterClose = -2, reconnected = -2, again = -2;
  const Printed printed = printedBy([&] {
    daq.writeRegister(0, 29, 7);            // message 1
    beforeClose = daq.readRegister(0, 29);  // message 2, answered, then the board closes
    afterClose = daq.readRegister(0, 29);   // the link is gone
    reconnected = daq.configure();
    again = daq.readRegister(0, 29);
  });
  EXPECT_EQ(beforeClose, 7);
  EXPECT_EQ(afterClose, 0);
  EXPECT_TRUE(contains(printed.err, "the peer closed the connection")) << printed.err;
  EXPECT_EQ(reconnected, 0);
  EXPECT_EQ(again, 7);
}

}  // namespace
