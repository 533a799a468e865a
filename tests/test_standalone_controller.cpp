// libOrlith's controller against a fake board on loopback: where it differs
// from libVantor's register controller (names, messages, counter resets
// with a chip argument, a register read that reads nothing back, its own
// start-up sequence), and that both libraries' classes live in one program.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "daq/DaqControllerH.h"
#include "standalone/DaqController.h"
#include "tests/support/ControllerFixtures.h"
#include "tests/support/FakeRegisterBoard.h"
#include "tests/support/OutputCapture.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testsupport::Bytes;
using testsupport::chipRegisterWrite;
using testsupport::FakeRegisterBoard;
using testsupport::hex;
using testsupport::registerRequest;
using testsupport::setVerbosity;
using testsupport::occurrences;

namespace {



// Each test gets the fixture's `board` and `daq` members and checks daq's calls only through what
// board received, via sentDuring.
class StandaloneControllerTest : public testsupport::ControllerWithFakeBoard<orlith::DaqController> {};

TEST_F(StandaloneControllerTest, OperationsSendTheRegisterProtocolsRequests) {
  // Register 32 holds 0x05 for the table's reads. readCommand(32, 32) is expected to return that
  // value, and chkDoutReadiness(2) sends the same single register-32 read and is expected to
  // return 1.
  board.setRegisterValues(32, {0x05});
  // Each row names the call, runs it on the controller, and gives the return value and the one
  // datagram it must send. Datagrams are compared as hex so that a mismatch prints readably.
  struct Case {
    const char* call;
    std::function<int(orlith::DaqController&)> run;
    int result;
    Bytes datagram;
  };
  // The bunchCounterReset(0x103) row passes a chip number above 255, and only its low byte reaches
  // the datagram. Its second-to-last byte is 0x03, where the bunchCounterReset(2) row has 0x02.
  const Case cases[] = {
      {"eventCounterReset(2)",
       [](orlith::DaqController& d) { return d.eventCounterReset(2); },
       0,
       {0xFF, 0x80, 0x05, 0x02, 0x00, 0x00, 0x00, 0x05, 0x02, 0x01}},
      {"bunchCounterReset(2)",
       [](orlith::DaqController& d) { return d.bunchCounterReset(2); },
       0,
       {0xFF, 0x80, 0x03, 0x02, 0x00, 0x00, 0x00, 0x03, 0x02, 0x01}},
      {"bunchCounterReset(0x103) takes the low byte",
       [](orlith::DaqController& d) { return d.bunchCounterReset(0x103); },
       0,
       {0xFF, 0x80, 0x03, 0x02, 0x00, 0x00, 0x00, 0x03, 0x03, 0x01}},
      {"readRegister(0, 32)",
       [](orlith::DaqController& d) { return d.readRegister(0, 32); },
       0,
       {0xFF, 0x80, 0x09, 0x03, 0x00, 0x00, 0x00, 0x09, 0x00, 0x20, 0x01}},
      {"writeRegister(0, 29, 7)", [](orlith::DaqController& d) { return d.writeRegister(0, 29, 7); }, 0,
       chipRegisterWrite(0, 29, 7)},
      {"setRunMode(1)",
       [](orlith::DaqController& d) { return d.setRunMode(1); },
       0,
       {0xFF, 0x80, 0x18, 0x03, 0x00, 0x00, 0x00, 0x18, 0x01, 0x38, 0x01}},
      {"setConfMode(1)",
       [](orlith::DaqController& d) { return d.setConfMode(1); },
       0,
       {0xFF, 0x80, 0x18, 0x03, 0x00, 0x00, 0x00, 0x18, 0x01, 0x07, 0x01}},
      {"setChipID(2, 9)",
       [](orlith::DaqController& d) { return d.setChipID(2, 9); },
       0,
       {0xFF, 0x80, 0x24, 0x01, 0x00, 0x00, 0x00, 0x24, 0x92}},
      {"setChipMask(15)",
       [](orlith::DaqController& d) { return d.setChipMask(15); },
       0,
       {0xFF, 0x80, 0x21, 0x01, 0x00, 0x00, 0x00, 0x21, 0x0F}},
      {"readCommand(32, 32)",
       [](orlith::DaqController& d) { return d.readCommand(32, 32); },
       5,
       {0xFF, 0xC0, 0x20, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00}},
      {"chkDoutReadiness(2) at the first poll",
       [](orlith::DaqController& d) { return d.chkDoutReadiness(2); },
       1,
       {0xFF, 0xC0, 0x20, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00}},
  };
  for (const Case& c : cases) {
    // The trace names the row, since every row checks the same three expectations.
    SCOPED_TRACE(c.call);
    // The result starts at -2, which no row expects, so a row whose lambda never stored a value
    // cannot pass by accident.
    int result = -2;
    const std::vector<Bytes> sent = board.sentDuring([&] { result = c.run(daq); });
    EXPECT_EQ(result, c.result);
    // A failed ASSERT here ends the whole test rather than just this row, so that sent[0] is never
    // read from an empty vector.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(sent[0]), hex(c.datagram));
  }
}

// The first write gets the board's normal reply and returns 0. The same write returns -1 once the
// reply differs from the request in byte 1. With that responder still installed, setChipMask(1) is
// expected to return 0.
TEST_F(StandaloneControllerTest, WriteCommandReportsAWrongAcknowledgement) {
  char payload[] = {0x01};
  EXPECT_EQ(daq.writeCommand(33, 1, 33, payload), 0);
  // The reply is the request echoed back with only byte 1 changed to 0xC8.
  board.setResponder([](const Bytes& request) {
    Bytes reply = request;
    reply[1] = 0xC8;
    return reply;
  });
  EXPECT_EQ(daq.writeCommand(33, 1, 33, payload), -1);
  EXPECT_EQ(daq.setChipMask(1), 0);
}

// At trace level, readRegister reads one message, the acknowledgement, and prints the
// start-of-reading line exactly once. Its output, with transport trace lines removed, starts with
// the command line and ends with the acknowledgement lines.
TEST_F(StandaloneControllerTest, ReadRegisterReadsOnlyTheAcknowledgement) {
  setVerbosity(VerbosityLevel::kTrace);
  CaptureStdout();
  EXPECT_EQ(daq.readRegister(0, 32), 0);
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(occurrences(out, "start reading Message..."), 1u) << out;
  const std::string lines = testsupport::withoutTransportTrace(out);
  const std::string tail = "received acknowledgement\n---Received a message from the server ...\n";
  // The guard keeps `lines.size() - tail.size()` from wrapping around, which would make substr
  // throw instead of failing the test cleanly.
  ASSERT_GE(lines.size(), tail.size());
  // The first line runs up to and including the first newline. If there were no newline, find
  // would return npos and the sum would wrap to 0, giving an empty string.
  EXPECT_EQ(lines.substr(0, lines.find('\n') + 1), "--CMD >> Read Register....\n");
  EXPECT_EQ(lines.substr(lines.size() - tail.size()), tail);
  // The next request still gets its own reply.
  board.setRegisterValues(40, {0x2A});
  setVerbosity(VerbosityLevel::kProgress);
  EXPECT_EQ(daq.readStatus(40), 0x2A);
}

// The expected sequence is one write of 0x2641 to register 20 for chip 1, followed by the shared
// start-up writes for chip 1 with their register-29 write swapped for value 0x0007. That makes 32
// writes in all.
TEST_F(StandaloneControllerTest, EnableDoutWritesRegister20TwiceAndItsOwnRegister29) {
  std::vector<Bytes> expected = {chipRegisterWrite(1, 20, 0x2641)};
  for (const Bytes& write : testsupport::startUpWrites(1)) {
    // A start-up write whose byte 9 is 29 is treated as the register-29 write.
    const bool register29 = write[9] == 29;
    expected.push_back(register29 ? chipRegisterWrite(1, 29, 0x0007) : write);
  }
  int result = -2;
  const std::vector<Bytes> sent = board.sentDuring([&] { result = daq.enableDout(1); });
  EXPECT_EQ(result, 0);
  ASSERT_EQ(sent.size(), 32u);
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(hex(sent[i]), hex(expected[i])) << "write " << i;
}

// Each row sets a verbosity level and expects -1, the exact printed text and no datagram.
// setChipMask(16) shows the thresholds: at level 199 nothing is printed, at 200 the error is
// printed, and at 520 the "--CMD >> Set Chip Mask" line comes before the error.
TEST_F(StandaloneControllerTest, RangeErrorsNameTheStandaloneOperations) {
  struct Case {
    const char* call;
    std::function<int(orlith::DaqController&)> run;
    int level;
    std::string out;
  };
  const std::string chipID = "Error!! (setChipID()) chipID should be in 0000-1111 (0-15).\n";
  const std::string mask = "Error!! (setChipMask()) chipMask should be in 0000-1111 (0-15).\n";
  const auto chipID16 = [](orlith::DaqController& d) { return d.setChipID(1, 16); };
  const auto mask16 = [](orlith::DaqController& d) { return d.setChipMask(16); };
  const Case cases[] = {
      {"setChipID(1, 16)", chipID16, 0, chipID},
      {"setChipID(4, 0)", [](orlith::DaqController& d) { return d.setChipID(4, 0); }, 0,
       "Error!! (setChipID()) chipIndex should be in 0-3.\n"},
      {"setChipMask(16)", mask16, 199, ""},
      {"setChipMask(16)", mask16, 200, mask},
      {"setChipMask(16)", mask16, 520, "--CMD >> Set Chip Mask\n" + mask},
      {"chkDoutReadiness(4)", [](orlith::DaqController& d) { return d.chkDoutReadiness(4); }, 0,
       "Error!! (chkDoutReadiness()) chip should be in 0-3.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " at " + std::to_string(c.level));
    setVerbosity(c.level);
    CaptureStdout();
    // The result starts at 0, so a call that sends nothing but returns 0 still fails the -1 check.
    int result = 0;
    const std::vector<Bytes> sent = board.sentDuring([&] { result = c.run(daq); });
    EXPECT_EQ(GetCapturedStdout(), c.out);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(sent.empty());
  }
}

// Before initialize(), every listed request returns -1 and prints the same refusal. finalize()
// still returns 0 on the object that was never initialized.
TEST(StandaloneControllerLifecycle, RequestsBeforeInitializeAreRefused) {
  testsupport::VerbosityScope verbosity(VerbosityLevel::kErrors);
  const std::string refusal =
      "Error!! (orlith::DaqController) refused: call initialize() before configure() or any request; nothing "
      "was sent.\n";
  const std::pair<const char*, std::function<int(orlith::DaqController&)>> requests[] = {
      {"configure", [](orlith::DaqController& d) { return d.configure(); }},
      {"eventCounterReset", [](orlith::DaqController& d) { return d.eventCounterReset(0); }},
      {"readRegister", [](orlith::DaqController& d) { return d.readRegister(0, 32); }},
      {"readCommand", [](orlith::DaqController& d) { return d.readCommand(32, 32); }},
      {"chkCmdStatus", [](orlith::DaqController& d) { return d.chkCmdStatus(7); }},
      {"setChipID", [](orlith::DaqController& d) { return d.setChipID(0, 1); }},
      {"enableDout", [](orlith::DaqController& d) { return d.enableDout(0); }},
  };
  // One controller serves all rows, so each row also checks that the earlier refusals left it
  // still refusing in the same way.
  orlith::DaqController daq;
  for (const auto& request : requests) {
    SCOPED_TRACE(request.first);
    CaptureStdout();
    EXPECT_EQ(request.second(daq), -1);
    EXPECT_EQ(GetCapturedStdout(), refusal);
  }
  EXPECT_EQ(daq.finalize(), 0);
}

// The two libraries each define a DaqController; one program holds both.
TEST(BothControllerLibraries, SameNamedClassesLiveSideBySide) {
  static_assert(!std::is_same<::DaqController, orlith::DaqController>::value, "two distinct classes");
  static_assert(std::is_polymorphic<::DaqController>::value, "libVantor's is the controller interface");
  static_assert(!std::is_polymorphic<orlith::DaqController>::value, "libOrlith's is a plain class");
  static_assert(std::is_base_of<::DaqController, DaqControllerH>::value, "");

  // The board is built with kNoTcp and kAnyPort, and both controllers are pointed at the port it
  // reports through udpPort().
  FakeRegisterBoard board(FakeRegisterBoard::kAnyPort, FakeRegisterBoard::kNoTcp);
  ASSERT_TRUE(board.ok()) << board.error();
  ::DaqController interface;
  DaqControllerH vantor;
  orlith::DaqController standalone;
  // The base-class object returns 0 without any set-up. The two-datagram count below shows that it
  // sent nothing to this board.
  EXPECT_EQ(interface.readRegister(0, 32), 0);
  ASSERT_EQ(vantor.initialize(), 0);
  ASSERT_EQ(standalone.initialize(), 0);
  // vantor's socket comes from an explicit createUDPSocket call and standalone's from configure().
  // In both cases this happens after the address and port are set.
  vantor.mUdpComm.setIPAddressPort("127.0.0.1", board.udpPort());
  standalone.mComm.setIPAddressPort("127.0.0.1", board.udpPort());
  vantor.mUdpComm.createUDPSocket();
  ASSERT_EQ(standalone.configure(), 0);
  vantor.mUdpComm.setReceiveTimeout(testsupport::kReplyWaitMs);
  standalone.mComm.setReceiveTimeout(testsupport::kReplyWaitMs);
  EXPECT_EQ(vantor.writeUDPCommand(33, 1, 33, const_cast<char*>("\x03")), 0);
  EXPECT_EQ(standalone.writeCommand(33, 1, 33, const_cast<char*>("\x03")), 0);
  // For the same write, both libraries must send byte-identical datagrams, and the first must
  // equal registerRequest(0x80, 33, {0x03}).
  const std::vector<Bytes> sent = board.datagrams();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(hex(sent[0]), hex(registerRequest(0x80, 33, {0x03})));
  EXPECT_EQ(sent[0], sent[1]);
}

}  // namespace
