// DaqControllerH against a fake board on loopback: the datagrams it sends,
// how it reads the board's answers, its trace lines and its refusals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "daq/DaqControllerH.h"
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
using testsupport::withoutTransportTrace;

namespace {


// Value of request byte 1 for a write; with the header layout 0xFF, rw, command, payload size,
// then a four-byte big-endian address, it is the second byte of every write datagram below.
constexpr int kWrite = 0x80;
// Value of byte 1 for a read request. The board answers a read with 0xC8 and a write with 0x88,
// and those are the codes the tests below treat as success.
constexpr int kRead = 0xC0;

// A reply of the board: the request's header with another rw, and payload.
Bytes replyTo(const Bytes& request, int rw, const Bytes& payload) {
  // The request must hold at least the 8 header bytes, which are copied as they are. Byte 3 is
  // then overwritten with the payload size, so sizes above 255 wrap. Example: a status read of
  // register 32 answered with {0x05} gives FF C8 20 01 00 00 00 20 05.
  Bytes reply(8 + payload.size(), 0);
  for (std::size_t i = 0; i < 8; ++i) reply[i] = request[i];
  reply[1] = static_cast<unsigned char>(rw);
  reply[3] = static_cast<unsigned char>(payload.size());
  for (std::size_t i = 0; i < payload.size(); ++i) reply[8 + i] = payload[i];
  return reply;
}

// The tests use the fixture's `board` and `daq` members.
class DaqControllerHTest : public testsupport::ControllerWithFakeBoard<DaqControllerH> {};

// Each case pairs one call with its return value and the one datagram it must produce. Example:
// writeRegister(0, 29, 7) becomes command 0x0C with 5 payload bytes: chip 0x00, register 0x1D, the
// value 0x0007 big-endian, then 0x01. Similarly, sendChipID(2, 9) goes out as command 0x24
// carrying 9 << 4 | 2 = 0x92.
TEST_F(DaqControllerHTest, EachOperationSendsExactlyItsRequest) {
  // Register 32 holds 5, so both reads in the table must return 5.
  board.setRegisterValues(32, {5});
  struct Case {
    const char* call;
    std::function<int(DaqControllerH&)> run;
    int result;
    Bytes datagram;
  };
  const Case cases[] = {
      {"writeRegister(0, 29, 7)",
       [](DaqControllerH& d) { return d.writeRegister(0, 29, 7); },
       0,
       {0xFF, 0x80, 0x0C, 0x05, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x1D, 0x00, 0x07, 0x01}},
      {"writeRegister(3, 34, 0xABCD)",
       [](DaqControllerH& d) { return d.writeRegister(3, 34, 0xABCD); },
       0,
       {0xFF, 0x80, 0x0C, 0x05, 0x00, 0x00, 0x00, 0x0C, 0x03, 0x22, 0xAB, 0xCD, 0x01}},
      {"writeRegister(0x105, 1, 0) puts the chip's low byte",
       [](DaqControllerH& d) { return d.writeRegister(0x105, 1, 0); },
       0,
       {0xFF, 0x80, 0x0C, 0x05, 0x00, 0x00, 0x00, 0x0C, 0x05, 0x01, 0x00, 0x00, 0x01}},
      {"setRunMode(1)",
       [](DaqControllerH& d) { return d.setRunMode(1); },
       0,
       {0xFF, 0x80, 0x18, 0x03, 0x00, 0x00, 0x00, 0x18, 0x01, 0x38, 0x01}},
      {"setConfMode(1)",
       [](DaqControllerH& d) { return d.setConfMode(1); },
       0,
       {0xFF, 0x80, 0x18, 0x03, 0x00, 0x00, 0x00, 0x18, 0x01, 0x07, 0x01}},
      {"globalReset(2)",
       [](DaqControllerH& d) { return d.globalReset(2); },
       0,
       {0xFF, 0x80, 0x13, 0x02, 0x00, 0x00, 0x00, 0x13, 0x02, 0x01}},
      {"globalPulse(1, 0x1A5) sends the width's low byte",
       [](DaqControllerH& d) { return d.globalPulse(1, 0x1A5); },
       0,
       {0xFF, 0x80, 0x15, 0x03, 0x00, 0x00, 0x00, 0x15, 0x01, 0xA5, 0x01}},
      {"BCReset() with the initial reset chip 0",
       [](DaqControllerH& d) { return d.BCReset(); },
       0,
       {0xFF, 0x80, 0x03, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01}},
      {"ECReset() with reset chip 0x102",
       [](DaqControllerH& d) {
         // ECReset addresses the chip held in mResetChip, and only its low byte 0x02 is sent. The
         // value is put back to 0 afterwards so that later cases run with the initial value.
         d.mResetChip = 0x102;
         const int result = d.ECReset();
         d.mResetChip = 0;
         return result;
       },
       0,
       {0xFF, 0x80, 0x05, 0x02, 0x00, 0x00, 0x00, 0x05, 0x02, 0x01}},
      {"sendChipID(2, 9)",
       [](DaqControllerH& d) { return d.sendChipID(2, 9); },
       0,
       {0xFF, 0x80, 0x24, 0x01, 0x00, 0x00, 0x00, 0x24, 0x92}},
      {"sendChipID(3, 15)",
       [](DaqControllerH& d) { return d.sendChipID(3, 15); },
       0,
       {0xFF, 0x80, 0x25, 0x01, 0x00, 0x00, 0x00, 0x25, 0xF3}},
      {"sendChipMask(15)",
       [](DaqControllerH& d) { return d.sendChipMask(15); },
       0,
       {0xFF, 0x80, 0x21, 0x01, 0x00, 0x00, 0x00, 0x21, 0x0F}},
      {"readStatus(32)",
       [](DaqControllerH& d) { return d.readStatus(32); },
       5,
       {0xFF, 0xC0, 0x20, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00}},
      {"readUDPCommand(32, 32)",
       [](DaqControllerH& d) { return d.readUDPCommand(32, 32); },
       5,
       {0xFF, 0xC0, 0x20, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    int result = 0;
    // Collects what the board received while the call ran. An operation that sent a second
    // datagram, such as a resend, would fail the size check.
    const std::vector<Bytes> sent = board.sentDuring([&] { result = c.run(daq); });
    EXPECT_EQ(result, c.result);
    // ASSERT rather than EXPECT, because sent[0] is read next.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(sent[0]), hex(c.datagram));
  }
}

// The rw value 0x180 and command 0x1FE go out as their low bytes 0x80 and 0xFE. The address goes
// out as all four bytes 01 02 03 04.
TEST_F(DaqControllerHTest, SendUDPCommandSendsLowBytesAndA32BitAddressWithoutWaiting) {
  // An empty reply means the board answers nothing. sendUDPCommand must still return 0, which
  // shows it does not wait for a reply.
  board.setResponder([](const Bytes&) { return Bytes(); });
  char payload[] = {0x11, 0x22};
  EXPECT_EQ(daq.sendUDPCommand(0x180, 0x1FE, 2, 0x01020304, payload), 0);
  // There is no reply to order the send against, so the test waits up to five seconds for the
  // board to have received the datagram.
  ASSERT_TRUE(board.waitForDatagrams(1, std::chrono::seconds(5)));
  EXPECT_EQ(hex(board.datagrams()[0]), hex({0xFF, 0x80, 0xFE, 0x02, 0x01, 0x02, 0x03, 0x04, 0x11, 0x22}));
}

TEST_F(DaqControllerHTest, CalPulseSendsNothing) {
  EXPECT_EQ(daq.calPulse(), 0);
  EXPECT_EQ(daq.finalize(), 0);
  EXPECT_EQ(board.datagramCount(), 0u);
}

// Only 0x88 makes writeUDPCommand return 0. The other codes are a near miss (0x89), a data reply
// (0xC8), the write request echoed (0x80) and a code without the top bit (0x08), and each of them
// yields -1.
TEST_F(DaqControllerHTest, WriteCountsOnlyTheAcknowledgementCodeAsSuccess) {
  struct Case {
    int replyCode;
    int writeResult;
  };
  const Case cases[] = {{0x88, 0}, {0x89, -1}, {0xC8, -1}, {0x80, -1}, {0x08, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replyCode);
    board.setResponder([&](const Bytes& request) { return replyTo(request, c.replyCode, {0x00}); });
    // Matches the payload that writeRegister(0, 29, 7) builds, so both calls in a case exchange
    // the same request.
    char payload[] = {0x00, 0x1D, 0x00, 0x07, 0x01};
    EXPECT_EQ(daq.writeUDPCommand(12, 5, 12, payload), c.writeResult);
    // The chip operation reports failures only in messages.
    EXPECT_EQ(daq.writeRegister(0, 29, 7), 0);
  }
}

// A read returns payload byte 0, taken unsigned, and only from a 0xC8 reply. Any other reply, or a
// 0xC8 reply without a data byte, gives 1. A board value of 1 therefore cannot be told apart from
// a failed read.
TEST_F(DaqControllerHTest, ReadTakesPayloadByteZeroOfADataReplyOnly) {
  struct Case {
    const char* reply;
    int replyCode;
    Bytes payload;
    int result;
  };
  const Case cases[] = {
      {"data 0x05", 0xC8, {0x05, 0x77}, 5},     {"data 0xFF is unsigned", 0xC8, {0xFF}, 255},
      {"data 0x00", 0xC8, {0x00}, 0},           {"acknowledgement instead of data", 0x88, {0x05}, 1},
      {"read request echoed", 0xC0, {0x05}, 1}, {"data reply without its data byte", 0xC8, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Both read paths are checked against the same reply, so readUDPCommand and readStatus must
    // agree on every case.
    board.setResponder([&](const Bytes& request) { return replyTo(request, c.replyCode, c.payload); });
    EXPECT_EQ(daq.readUDPCommand(40, 40), c.result);
    EXPECT_EQ(daq.readStatus(40), c.result);
  }
}

// Register 32 works as a readiness mask, with bit `chip` set for a ready chip. The value 0x05 has
// bits 0 and 2 set, so chips 0 and 2 each pass after one status read.
TEST_F(DaqControllerHTest, ReadinessIsReportedAtTheFirstPollThatShowsTheChipsBit) {
  board.setRegisterValues(32, {0x05});
  const Bytes statusRead = {0xFF, 0xC0, 0x20, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00};
  for (int chip : {0, 2}) {
    SCOPED_TRACE(chip);
    int result = 0;
    const std::vector<Bytes> sent = board.sentDuring([&] { result = daq.chkDoutReadiness(chip); });
    EXPECT_EQ(result, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(sent[0]), hex(statusRead));
  }
}

// Polls chip's readiness against a board that answers every poll with
// answer; the poll must give up after exactly 50000 status reads.
void expectReadinessGivesUp(DaqControllerHTest& test, int chip, const FakeRegisterBoard::Responder& answer) {
  const Bytes statusRead = {0xFF, 0xC0, 0x20, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00};
  test.board.setResponder(answer);
  int result = 0;
  const std::vector<Bytes> sent = test.board.sentDuring([&] { result = test.daq.chkDoutReadiness(chip); });
  EXPECT_EQ(result, -1);
  ASSERT_EQ(sent.size(), 50000u);
  std::size_t differing = 0;
  // Counting mismatches, instead of an EXPECT per datagram, keeps a failure to one line rather
  // than up to 50000.
  for (const Bytes& datagram : sent) differing += datagram != statusRead ? 1 : 0;
  EXPECT_EQ(differing, 0u);
}

TEST_F(DaqControllerHTest, ReadinessGivesUpWhenTheChipsBitNeverComes) {
  // Every bit but chip 1's.
  expectReadinessGivesUp(*this, 1, [](const Bytes& request) { return replyTo(request, 0xC8, {0xFD}); });
}

TEST_F(DaqControllerHTest, ReadinessIsNotTakenFromFailedReads) {
  // A failed read yields 1, which must not pass for chip 0's bit.
  expectReadinessGivesUp(*this, 0, [](const Bytes& request) { return replyTo(request, 0x88, {0xFF}); });
}

// chkCmdStatus(7) repeats reads of register 7 and returns 0 once one of them yields 0. The empty
// data reply reads as 1 (see the read test above), so it counts as busy, and exactly four reads
// are expected.
TEST_F(DaqControllerHTest, CommandStatusPollsUntilTheRegisterReadsZero) {
  int replies = 0;
  // Busy, busy, a data reply without data (not a zero), then done.
  board.setResponder([&](const Bytes& request) {
    // Counts replies across calls, so each poll receives the next answer of the scripted sequence.
    switch (replies++) {
      case 0:
        return replyTo(request, 0xC8, {0x03});
      case 1:
        return replyTo(request, 0xC8, {0x01});
      case 2:
        return replyTo(request, 0xC8, {});
      default:
        return replyTo(request, 0xC8, {0x00});
    }
  });
  int result = -2;
  const std::vector<Bytes> sent = board.sentDuring([&] { result = daq.chkCmdStatus(7); });
  EXPECT_EQ(result, 0);
  ASSERT_EQ(sent.size(), 4u);
  for (const Bytes& datagram : sent) EXPECT_EQ(hex(datagram), hex(registerRequest(kRead, 7, {0x00})));
}

TEST_F(DaqControllerHTest, CommandStatusPollGivesUpOnARegisterThatStaysBusyOrABoardThatIsSilent) {
  // The bounded poll prints one of two distinct messages. One is for a register that stays
  // non-zero through 50000 polls; the other is for a read that gets no reply, which stops polling
  // at once.
  const std::string limit = "Error!! (chkCmdStatus()) firmware register 7 did not read 0 within 50000 polls.\n";
  const std::string silent =
      "Error!! (chkCmdStatus()) firmware register 7 could not be read (no reply); polling stopped.\n";
  struct Case {
    const char* board;
    int busyFor;          // requests before the register reads 0
    bool silentWhileBusy;  // no reply at all instead of a busy value
    int retries;
    int replyWaitMs;  // short where silence is meant, long where a busy machine must not pass for it
    std::size_t polls;
    std::string out;
  };
  const Case cases[] = {
      {"busy for 60000 polls", 60000, false, 0, testsupport::kReplyWaitMs, 50000, limit},
      {"silent for 3 requests", 3, true, 0, 100, 1, silent},
      {"silent for 3 requests, 2 resends each", 3, true, 2, 100, 3, silent},
  };
  // Declared outside the loop because the responder captures it by reference and stays installed
  // on the board after the loop ends.
  int requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    // With 0 retries a silent request is sent once. With 2 retries it is sent three times in all.
    // Either way the board is still silent, since busyFor is 3, so the poll stops with the silent
    // message.
    daq.setRetries(c.retries);
    daq.mUdpComm.setReceiveTimeout(c.replyWaitMs);
    requests = 0;
    // The register clears in the end, so that a poll without a bound ends
    // too, late and with 0.
    board.setResponder([&](const Bytes& request) {
      // Counts every request, resends included. For the 60000 case this means the register would
      // clear only after the 50000-poll bound has already ended the poll.
      if (++requests > c.busyFor) return replyTo(request, 0xC8, {0x00});
      return c.silentWhileBusy ? Bytes{} : replyTo(request, 0xC8, {0x01});
    });
    int result = -2;
    CaptureStdout();
    const std::vector<Bytes> sent = board.sentDuring([&] { result = daq.chkCmdStatus(7); });
    EXPECT_EQ(GetCapturedStdout(), c.out);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(sent.size(), c.polls);
  }
}

// Each refused call returns -1 and sends nothing. Three verbosities are tried. The chip index,
// chip ID and chip range errors print even at 0, while the chip mask error and the oversized
// payload print only from 200.
TEST_F(DaqControllerHTest, RangeErrorsSendNothingAndSayWhy) {
  struct Case {
    const char* call;
    std::function<int(DaqControllerH&)> run;
    std::string below200;  // the output at verbosity 199
    std::string at200;
  };
  const std::string chipIndex = "Error!! (sendChipID()) chipIndex should be in 0-3.\n";
  const std::string chipID = "Error!! (sendChipID()) chipID should be in 0000-1111 (0-15).\n";
  const std::string mask = "Error!! (sendChipMask()) chipMask should be in 0000-1111 (0-15).\n";
  const std::string chip = "Error!! (chkDoutReadiness()) chip should be in 0-3.\n";
  const Case cases[] = {
      {"sendChipID(4, 0)", [](DaqControllerH& d) { return d.sendChipID(4, 0); }, chipIndex, chipIndex},
      {"sendChipID(-1, 0)", [](DaqControllerH& d) { return d.sendChipID(-1, 0); }, chipIndex, chipIndex},
      {"sendChipID(0, 16)", [](DaqControllerH& d) { return d.sendChipID(0, 16); }, chipID, chipID},
      {"sendChipID(0, -1)", [](DaqControllerH& d) { return d.sendChipID(0, -1); }, chipID, chipID},
      {"sendChipMask(16)", [](DaqControllerH& d) { return d.sendChipMask(16); }, "", mask},
      {"sendChipMask(-1)", [](DaqControllerH& d) { return d.sendChipMask(-1); }, "", mask},
      {"chkDoutReadiness(4)", [](DaqControllerH& d) { return d.chkDoutReadiness(4); }, chip, chip},
      {"chkDoutReadiness(-1)", [](DaqControllerH& d) { return d.chkDoutReadiness(-1); }, chip, chip},
      {"sendUDPCommand with 256 payload bytes",
       [](DaqControllerH& d) {
         // Payload size travels in the single byte 3 of the header, so 255 is the largest payload
         // that can be sent and 256 is refused.
         std::vector<char> payload(256, 0x01);
         return d.sendUDPCommand(0x80, 12, 256, 12, payload.data());
       },
       "",
       "Error!! (DaqControllerH) refused: a request carries 0 to 255 payload bytes, not 256; nothing was "
       "sent.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    for (int level : {0, 199, 200}) {
      setVerbosity(level);
      CaptureStdout();
      int result = 0;
      const std::vector<Bytes> sent = board.sentDuring([&] { result = c.run(daq); });
      const std::string out = GetCapturedStdout();
      EXPECT_EQ(result, -1);
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(out, level >= 200 ? c.at200 : c.below200) << "at verbosity " << level;
    }
  }
}

TEST_F(DaqControllerHTest, ChipMaskLineComesBeforeItsRangeError) {
  // At this level the operation's trace line is printed before the range check rejects the mask.
  // This test pins that order.
  setVerbosity(VerbosityLevel::kOperations);
  CaptureStdout();
  daq.sendChipMask(16);
  EXPECT_EQ(GetCapturedStdout(),
            "--CMD >> Send Chip Mask\n"
            "Error!! (sendChipMask()) chipMask should be in 0000-1111 (0-15).\n");
}

// The levels 519, 520, 530 and 600 show where each line starts. Below 520 nothing prints. At 520
// the "--CMD" line appears, and at 530 the request line and the send/read lines are added. At 600
// the request and reply dumps and the outcome line follow.
TEST_F(DaqControllerHTest, TraceLinesFollowTheirVerbosityGates) {
  board.setRegisterValues(32, {5});
  // The dump lists the header fields, then the packet as big-endian 32-bit words. The last word is
  // zero-padded: the 13-byte request ends in 0x01000000, and word [0002] 0x001d0007 is chip 0,
  // register 29, value 7.
  const std::string writeRequestDump =
      "--- CommandSet Contents ---\n  Message Type  : 255\n  Read or Write : 128\n  Command ID    : 12\n"
      "  Payload size  : 5\n  Address       : 12\n  packet size   : 13\n"
      "[0000] 0xff800c05\n[0001] 0x0000000c\n[0002] 0x001d0007\n[0003] 0x01000000\n";
  // "Read or Write : 136" is the acknowledgement code 0x88 that the fake board put in the reply.
  const std::string writeAckDump =
      "--- CommandSet Contents ---\n  Message Type  : 255\n  Read or Write : 136\n  Command ID    : 12\n"
      "  Payload size  : 5\n  Address       : 12\n  packet size   : 13\n"
      "[0000] 0xff880c05\n[0001] 0x0000000c\n[0002] 0x001d0007\n[0003] 0x01000000\n";
  const std::string readRequestDump =
      "--- CommandSet Contents ---\n  Message Type  : 255\n  Read or Write : 192\n  Command ID    : 32\n"
      "  Payload size  : 1\n  Address       : 32\n  packet size   : 9\n"
      "[0000] 0xffc02001\n[0001] 0x00000020\n[0002] 0x00000000\n";
  const std::string readReplyDump =
      "--- CommandSet Contents ---\n  Message Type  : 255\n  Read or Write : 200\n  Command ID    : 32\n"
      "  Payload size  : 1\n  Address       : 32\n  packet size   : 9\n"
      "[0000] 0xffc82001\n[0001] 0x00000020\n[0002] 0x05000000\n";
  struct Case {
    const char* call;
    std::function<void(DaqControllerH&)> run;
    int level;
    std::string lines;
  };
  const auto write = [](DaqControllerH& d) { d.writeRegister(0, 29, 7); };
  const auto status = [](DaqControllerH& d) { d.readStatus(32); };
  const Case cases[] = {
      {"writeRegister", write, 519, ""},
      {"writeRegister", write, 520, "--CMD >> Write Register\n"},
      {"writeRegister", write, 530,
       "--CMD >> Write Register\nCMD >> Write Register (add:12)\n---send a command to the server....\n"
       "---reading a message from the server....\n"},
      {"writeRegister", write, 600,
       "--CMD >> Write Register\nCMD >> Write Register (add:12)\n---send a command to the server....\n" +
           writeRequestDump + "---reading a message from the server....\n" + writeAckDump +
           "received acknowledgement\n"},
      {"readStatus", status, 519, ""},
      {"readStatus", status, 520, "--CMD >> Read Register Status in Firmware\n"},
      {"readStatus", status, 530,
       "--CMD >> Read Register Status in Firmware\nCMD >> Read Register (add:32)\n"
       "---send a command to the server....\n---reading a message from the server....\n"},
      {"readStatus", status, 600,
       "--CMD >> Read Register Status in Firmware\nCMD >> Read Register (add:32)\n"
       "---send a command to the server....\n" +
           readRequestDump + "---reading a message from the server....\n" + readReplyDump +
           "received register data\naddress:32 = 5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " at " + std::to_string(c.level));
    setVerbosity(c.level);
    CaptureStdout();
    c.run(daq);
    // Only the lines left after withoutTransportTrace are compared.
    EXPECT_EQ(withoutTransportTrace(GetCapturedStdout()), c.lines);
  }
}

// readRegister sends a write (rw 0x80) of command 9 with payload chip, register, 0x01. The answer
// it prints comes over TCP. It prints that read-back as a dump followed by an empty line even at
// verbosity 0, and it returns 0.
TEST_F(DaqControllerHTest, ReadRegisterDumpsTheReadBackFromTcpAtEveryVerbosity) {
  setVerbosity(0);
  const Bytes readRequest = {0xFF, 0x80, 0x09, 0x03, 0x00, 0x00, 0x00, 0x09, 0x00, 0x20, 0x01};
  struct Case {
    Bytes readBack;
    std::string dump;
  };
  const Case cases[] = {
      {{0xFF, 0xC8, 0x09, 0x02, 0x00, 0x00, 0x00, 0x20, 0x12, 0x34},
       "--- CommandSet Contents ---\n  Message Type  : 255\n  Read or Write : 200\n  Command ID    : 9\n"
       "  Payload size  : 2\n  Address       : 32\n  packet size   : 10\n"
       "[0000] 0xffc80902\n[0001] 0x00000020\n[0002] 0x12340000\n\n"},
      // The second read-back shows the stream stayed aligned on packets.
      {{0xFF, 0xC8, 0x09, 0x00, 0x00, 0x00, 0x00, 0x20},
       "--- CommandSet Contents ---\n  Message Type  : 255\n  Read or Write : 200\n  Command ID    : 9\n"
       "  Payload size  : 0\n  Address       : 32\n  packet size   : 8\n"
       "[0000] 0xffc80900\n[0001] 0x00000020\n[0002] 0x00000000\n\n"},
  };
  for (const Case& c : cases) {
    // The second read-back has no payload, yet its dump still shows three words, with [0002] all
    // zero.
    board.setReadBack(c.readBack);
    CaptureStdout();
    int result = -2;
    const std::vector<Bytes> sent = board.sentDuring([&] { result = daq.readRegister(0, 32); });
    EXPECT_EQ(GetCapturedStdout(), c.dump);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(sent[0]), hex(readRequest));
  }
}

// At the transport level, the read is traced as a write to address 9, followed by a "Received"
// line for the TCP read-back.
TEST_F(DaqControllerHTest, ReadRegisterTraceAtLevel530) {
  board.setReadBack({0xFF, 0xC8, 0x09, 0x00, 0x00, 0x00, 0x00, 0x20});
  setVerbosity(VerbosityLevel::kTransport);
  CaptureStdout();
  daq.readRegister(0, 32);
  const std::string out = withoutTransportTrace(GetCapturedStdout());
  // Compares only the part before the dump, because the dump is checked in the test above.
  EXPECT_EQ(out.substr(0, out.find("--- CommandSet Contents ---")),
            "--CMD >> Read Register....\nCMD >> Write Register (add:9)\n---send a command to the server....\n"
            "---reading a message from the server....\n---Received a message from the server ...\n");
}

// enableDout must send exactly the writes of startUpWrites(chip), in order and byte for byte, and
// return 0. It is checked for two chips, so the chip number must reach every write.
TEST_F(DaqControllerHTest, EnableDoutWritesTheStartUpValuesInRegisterOrder) {
  for (int chip : {0, 2}) {
    SCOPED_TRACE(chip);
    int result = -2;
    const std::vector<Bytes> sent = board.sentDuring([&] { result = daq.enableDout(chip); });
    EXPECT_EQ(result, 0);
    const std::vector<Bytes> expected = testsupport::startUpWrites(chip);
    ASSERT_EQ(sent.size(), expected.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(hex(sent[i]), hex(expected[i])) << "write " << i;
  }
}

// A register scan issues thousands of acknowledged writes in a row; every
// one must go out byte-exact and find its own acknowledgement, also when the
// receive ring wraps in the middle of an acknowledgement.
TEST_F(DaqControllerHTest, TwentyThousandAcknowledgedWritesStayExact) {
  // Register numbers cycle through 0 to 35 and chips through 0 to 3. Values stay below 20000, so i
  // fits in the two value bytes and i & 0xFFFF equals i.
  constexpr int kWrites = 20000;
  int firstUnacknowledged = -1;
  // The loop stops at the first failed write, because every later acknowledgement would then be
  // matched to the wrong request.
  for (int i = 0; i < kWrites && firstUnacknowledged < 0; ++i) {
    char payload[] = {static_cast<char>(i % 4), static_cast<char>(i % 36), static_cast<char>((i >> 8) & 0xFF),
                      static_cast<char>(i & 0xFF), 0x01};
    // After a lost acknowledgement the link is out of step: stop there.
    if (daq.writeUDPCommand(12, 5, 12, payload) != 0) firstUnacknowledged = i;
  }
  // A failure here gives the index of the write whose acknowledgement went missing.
  ASSERT_EQ(firstUnacknowledged, -1);
  const std::vector<Bytes> sent = board.datagrams();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kWrites));
  // Only the number of bad requests and the first bad index are reported, instead of a failure per
  // datagram.
  int wrong = 0;
  int firstWrong = -1;
  for (int i = 0; i < kWrites; ++i) {
    if (sent[static_cast<std::size_t>(i)] != chipRegisterWrite(i % 4, i % 36, i & 0xFFFF)) {
      ++wrong;
      if (firstWrong < 0) firstWrong = i;
    }
  }
  EXPECT_EQ(wrong, 0) << "first wrong request: " << firstWrong;
}

TEST_F(DaqControllerHTest, ReadRegisterWithoutTcpConnectionSendsTheRequestButReadsNothing) {
  // A bound stream socket that does not listen refuses connections.
  const int closedPort = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 in the bind lets the system choose a free loopback port, and getsockname reads back
  // which one it chose.
  ASSERT_GE(closedPort, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(closedPort, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(closedPort, reinterpret_cast<sockaddr*>(&address), &length);

  // A second controller, separate from the fixture's, is pointed at the refusing TCP port and at
  // the fixture's UDP board.
  DaqControllerH other;
  other.initialize();
  other.mTcpComm.setIPAddressPort("127.0.0.1", ntohs(address.sin_port));
  other.mUdpComm.setIPAddressPort("127.0.0.1", board.udpPort());
  // configure() still returns 0 when no TCP connection can be made.
  EXPECT_EQ(other.configure(), 0);
  other.mUdpComm.setReceiveTimeout(testsupport::kReplyWaitMs);

  setVerbosity(VerbosityLevel::kErrors);
  CaptureStdout();
  int result = -2;
  // The UDP request goes out as one datagram before the missing TCP connection is noticed. The
  // call then returns -1 with its error line.
  const std::vector<Bytes> sent = board.sentDuring([&] { result = other.readRegister(0, 32); });
  EXPECT_EQ(GetCapturedStdout(),
            "Error!! (DaqControllerH) no TCP connection to read the register back from.\n");
  EXPECT_EQ(result, -1);
  ASSERT_EQ(sent.size(), 1u);
  // The request is a write to command and address 9 with payload chip 0, register 0x20 (32), 0x01,
  // as in the dump test above.
  EXPECT_EQ(hex(sent[0]), hex(registerRequest(kWrite, 9, {0x00, 0x20, 0x01})));
  // Register writes still go out over UDP.
  EXPECT_EQ(other.writeUDPCommand(33, 1, 33, const_cast<char*>("\x0F")), 0);
  close(closedPort);
}

// A send that fails must not be followed by a wait for a reply. The expected output has no
// "reading a message" line after either warning.
TEST(DaqControllerHLink, RequestThatCannotBeSentIsNotWaitedFor) {
  testsupport::VerbosityScope verbosity(VerbosityLevel::kTransport);
  DaqControllerH daq;
  daq.initialize();
  // The system refuses datagrams to port 0.
  daq.mUdpComm.setIPAddressPort("127.0.0.1", 0);
  // The socket is created directly because the port-0 destination is set up without configure().
  daq.mUdpComm.createUDPSocket();
  daq.mUdpComm.setReceiveTimeout(testsupport::kReplyWaitMs);
  char payload[] = {0x0F};
  CaptureStdout();
  // The write fails with -1. The read gets the failed-read value 1 (see the read test above), not
  // -1.
  EXPECT_EQ(daq.writeUDPCommand(33, 1, 33, payload), -1);
  EXPECT_EQ(daq.readUDPCommand(32, 32), 1);
  // 9 bytes is the 8-byte header plus the one payload byte of each request.
  EXPECT_EQ(withoutTransportTrace(GetCapturedStdout()),
            "CMD >> Write Register (add:33)\n---send a command to the server....\n"
            "Warning: write(...) -1 bytes written while trying to write 9 bytes\n"
            "CMD >> Read Register (add:32)\n---send a command to the server....\n"
            "Warning: write(...) -1 bytes written while trying to write 9 bytes\n");
}

// Every request of a controller that has no buffers or no socket yet.
const std::pair<const char*, std::function<int(DaqControllerH&)>> kRequests[] = {
    {"BCReset", [](DaqControllerH& d) { return d.BCReset(); }},
    {"ECReset", [](DaqControllerH& d) { return d.ECReset(); }},
    {"readRegister", [](DaqControllerH& d) { return d.readRegister(0, 32); }},
    {"writeRegister", [](DaqControllerH& d) { return d.writeRegister(0, 29, 7); }},
    {"globalReset", [](DaqControllerH& d) { return d.globalReset(0); }},
    {"globalPulse", [](DaqControllerH& d) { return d.globalPulse(0, 3); }},
    {"setRunMode", [](DaqControllerH& d) { return d.setRunMode(0); }},
    {"setConfMode", [](DaqControllerH& d) { return d.setConfMode(0); }},
    {"sendUDPCommand",
     [](DaqControllerH& d) { return d.sendUDPCommand(0x80, 3, 1, 3, const_cast<char*>("\x01")); }},
    {"writeUDPCommand",
     [](DaqControllerH& d) { return d.writeUDPCommand(3, 1, 3, const_cast<char*>("\x01")); }},
    {"readUDPCommand", [](DaqControllerH& d) { return d.readUDPCommand(32, 32); }},
    {"readStatus", [](DaqControllerH& d) { return d.readStatus(32); }},
    {"chkDoutReadiness", [](DaqControllerH& d) { return d.chkDoutReadiness(0); }},
    {"chkCmdStatus", [](DaqControllerH& d) { return d.chkCmdStatus(7); }},
    {"sendChipID", [](DaqControllerH& d) { return d.sendChipID(0, 1); }},
    {"sendChipMask", [](DaqControllerH& d) { return d.sendChipMask(1); }},
    {"enableDout", [](DaqControllerH& d) { return d.enableDout(0); }},
};

// Before initialize() every request and configure() refuse with the same line and return -1. Below
// kErrors that line is not printed. calPulse() and finalize() return 0 even before initialize().
TEST(DaqControllerHLifecycle, RequestsBeforeInitializeAreRefused) {
  testsupport::VerbosityScope verbosity(VerbosityLevel::kErrors);
  const std::string refusal =
      "Error!! (DaqControllerH) refused: call initialize() before configure() or any request; nothing was "
      "sent.\n";
  DaqControllerH daq;
  // mResetChip starts at 0, which is the chip that BCReset addresses in the first test.
  EXPECT_EQ(daq.mResetChip, 0);
  for (const auto& request : kRequests) {
    SCOPED_TRACE(request.first);
    CaptureStdout();
    EXPECT_EQ(request.second(daq), -1);
    EXPECT_EQ(GetCapturedStdout(), refusal);
  }
  CaptureStdout();
  EXPECT_EQ(daq.configure(), -1);
  EXPECT_EQ(GetCapturedStdout(), refusal);

  // One level below kErrors silences the refusal, but the result stays -1.
  setVerbosity(VerbosityLevel::kErrors - 1);
  CaptureStdout();
  EXPECT_EQ(daq.writeRegister(0, 29, 7), -1);
  EXPECT_EQ(daq.configure(), -1);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(daq.calPulse(), 0);
  EXPECT_EQ(daq.finalize(), 0);
}

// After initialize() without configure(), each request is refused for lack of a UDP socket. The
// board's datagram count shows that none reached it.
TEST(DaqControllerHLifecycle, RequestsBeforeConfigureSendNothing) {
  FakeRegisterBoard board;
  ASSERT_TRUE(board.ok()) << board.error();
  testsupport::VerbosityScope verbosity(VerbosityLevel::kErrors);
  DaqControllerH daq;
  daq.initialize();
  daq.mTcpComm.setIPAddressPort("127.0.0.1", board.tcpPort());
  daq.mUdpComm.setIPAddressPort("127.0.0.1", board.udpPort());
  for (const auto& request : kRequests) {
    SCOPED_TRACE(request.first);
    CaptureStdout();
    EXPECT_EQ(request.second(daq), -1);
    EXPECT_EQ(GetCapturedStdout(),
              "Error!! (DaqControllerH) refused: no UDP socket, call configure() before any request; nothing "
              "was sent.\n");
  }
  EXPECT_EQ(board.datagramCount(), 0u);
}

}  // namespace
