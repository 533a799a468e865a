// The TCP command controller against a fake board on a loopback socket: the
// exact bytes of every command, the state machine that guards them, the
// trace lines and the reading of register and status replies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comm/GlobalConfig.h"
#include "daq/DaqController.h"
#include "daq/DaqControllerN.h"
#include "tests/support/FakeCommandBoard.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/OutputCapture.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using testsupport::Bytes;
using testsupport::FakeCommandBoard;
using testsupport::VerbosityScope;

namespace {

// The exact error line a command refused by the state guard writes to standard error. Tests build
// expected output by repeating it once per refused call.
const char kStatusError[] = "ERROR in DaqController::sendCommand(...) : Status error\n";

// A controller connected to its own fake board. The controller is held by
// pointer so a test can destroy it (closing the connection) and then read
// everything the board received.
struct Bench {
  // Declared before daq, so it is constructed first and destroyed last. The controller's
  // connection therefore always closes while the board still exists.
  FakeCommandBoard board;
  std::unique_ptr<DaqControllerN> daq = std::make_unique<DaqControllerN>();

  // Returns -100 when initialize fails, a value kept apart from configure's own -1 (not
  // initialized) and -2 (connection failed) seen in the tests below.
  int bringUp() {
    if (daq->initialize() != 0) return -100;
    // Must come between initialize and configure, since configure is the step that connects; a
    // controller configured without it never reaches this board.
    daq->mTcpComm.setIPAddressPort("127.0.0.1", board.port());
    return daq->configure();
  }
  // Destroying the controller closes its socket, which lets the board hand back the whole received
  // stream. After this call daq is null, so the Bench cannot send again.
  Bytes bytesAfterClose() {
    daq.reset();
    return board.bytesOnceClosed();
  }
};

// Replaces standard input by a pipe holding `bytes` (then end of file), so a
// read that wrongly falls through to descriptor 0 neither hangs nor goes
// unnoticed. Restores the real standard input on destruction.
class StdinDecoy {
 public:
  // Descriptor 0 is duplicated first so the destructor can put it back. The bytes are written
  // before anyone reads, so the string must be small enough for the pipe to hold. Closing the
  // write end makes a reader see end of file after them. If pipe fails, standard input is left
  // unchanged.
  explicit StdinDecoy(const std::string& bytes) : mSaved(dup(STDIN_FILENO)) {
    int fds[2];
    if (pipe(fds) != 0) return;
    [[maybe_unused]] const ssize_t n = write(fds[1], bytes.data(), bytes.size());
    close(fds[1]);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
  }
  // dup2 makes descriptor 0 a copy of the saved one, so the saved descriptor can then be closed
  // without losing standard input.
  ~StdinDecoy() {
    dup2(mSaved, STDIN_FILENO);
    close(mSaved);
  }
  std::string unread() const {
    // Non-blocking mode makes the loop stop when the pipe is empty instead of waiting. A result
    // equal to the constructor's string means nothing read a single byte.
    fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK);
    std::string left;
    char c;
    while (read(STDIN_FILENO, &c, 1) == 1) left.push_back(c);
    return left;
  }

 private:
  int mSaved;
};

// Joins byte sequences in order, for operations that put several commands back to back on the
// wire, such as enableDout's two register writes.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Expected wire images shared by several tests. Each is compared byte for byte with what the board
// recorded, so any change in framing breaks these tests.
const Bytes kWriteReg29Is7 = {0xA6, 0x01, 0x05, 0xB4, 0x10, 0x3A, 0x00, 0x0E};
const Bytes kRunMode = {0xA6, 0x01, 0x05, 0xB4, 0x50, 0x70, 0x00, 0x00};
const Bytes kConfMode = {0xA6, 0x01, 0x05, 0xB4, 0x50, 0x0E, 0x00, 0x00};
const Bytes kWriteReg20Is2641 = {0xA6, 0x01, 0x05, 0xB4, 0x10, 0x28, 0x4C, 0x82};
const Bytes kWriteReg1Is0 = {0xA6, 0x01, 0x05, 0xB4, 0x10, 0x02, 0x00, 0x00};
const Bytes kBCReset = {0xA6, 0x01, 0x02, 0xB0, 0x80};

// The base controller is a no-op. Every operation returns 0, nothing is printed, no status flag is
// set and the socket is never opened (mSocket stays at or below 0).
TEST(DaqControllerBase, DoesNothingAndAnswersZero) {
  DaqController base;
  EXPECT_TRUE(base.mStatus.none());
  const std::vector<std::function<int()>> operations = {
      [&] { return base.initialize(); },       [&] { return base.configure(); },
      [&] { return base.finalize(); },         [&] { return base.BCReset(); },
      [&] { return base.ECReset(); },          [&] { return base.calPulse(); },
      [&] { return base.readRegister(0, 1); }, [&] { return base.writeRegister(0, 1, 2); },
      [&] { return base.globalReset(0); },     [&] { return base.globalPulse(0, 3); },
      [&] { return base.setRunMode(0); },      [&] { return base.setConfMode(0); },
  };
  CaptureStdout();
  CaptureStderr();
  for (const auto& operation : operations) EXPECT_EQ(operation(), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(base.mStatus.none());
  EXPECT_LE(base.mTcpComm.mSocket, 0);
}

// One row of the wire test: a trace label, the call to make, the value it must return and the
// exact bytes the board must have received from that call alone.
struct CommandCase {
  const char* what;
  std::function<int(DaqControllerN&)> operation;
  int result;
  Bytes bytes;
};

// Each row gets a fresh Bench, and the expected bytes hold only the operation's command. This also
// shows that initialize and configure put nothing on the wire.
TEST(DaqControllerN, SendsExactlyTheseBytesOnTheWire) {
  const std::vector<CommandCase> cases = {
      {"writeRegister(0, 29, 7)", [](DaqControllerN& d) { return d.writeRegister(0, 29, 7); }, 0,
       kWriteReg29Is7},
      {"BCReset", [](DaqControllerN& d) { return d.BCReset(); }, 0, kBCReset},
      {"ECReset", [](DaqControllerN& d) { return d.ECReset(); }, 0, {0xA6, 0x01, 0x02, 0xB1, 0x00}},
      {"calPulse", [](DaqControllerN& d) { return d.calPulse(); }, 0, {0xA6, 0x01, 0x02, 0xB2, 0x00}},
      {"setRunMode(0)", [](DaqControllerN& d) { return d.setRunMode(0); }, 0, kRunMode},
      {"setConfMode(0)", [](DaqControllerN& d) { return d.setConfMode(0); }, 0, kConfMode},
      {"globalReset(3)",
       [](DaqControllerN& d) { return d.globalReset(3); },
       0,
       {0xA6, 0x01, 0x05, 0xB4, 0x41, 0x80, 0x00, 0x00}},
      {"globalPulse(15, 10)",
       [](DaqControllerN& d) { return d.globalPulse(15, 10); },
       0,
       {0xA6, 0x01, 0x05, 0xB4, 0x4F, 0x94, 0x00, 0x00}},
      {"enableDout(0)", [](DaqControllerN& d) { return d.enableDout(0); }, 0,
       cat({kWriteReg20Is2641, kWriteReg1Is0})},
      {"readStatus(0x120)",
       [](DaqControllerN& d) { return d.readStatus(0x120); },
       0x05,
       {0xA6, 0x10, 0x01, 0x20}},
      {"readRegister(0, 32)",
       [](DaqControllerN& d) { return d.readRegister(0, 32); },
       0x0BCD,
       {0xA6, 0x01, 0x05, 0xB4, 0x08, 0x40, 0x00, 0x00}},
      {"sendCommand keeps the low byte of the command ID",
       [](DaqControllerN& d) {
         // The ID 0x1FF goes out as 0xFF in the second byte, the size 3 as the third byte, and the
         // payload follows verbatim, including its 0x00 and 0xFF bytes.
         char payload[] = {'\x7E', '\x00', '\xFF'};
         return d.sendCommand(0x1FF, 3, payload);
       },
       0,
       {0xA6, 0xFF, 0x03, 0x7E, 0x00, 0xFF}},
      {"sendCommand with an empty payload",
       [](DaqControllerN& d) { return d.sendCommand(2, 0, nullptr); },
       0,
       {0xA6, 0x02, 0x00}},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    ASSERT_TRUE(bench.board.listening()) << bench.board.whyNotListening();
    // Canned replies are queued for every row, but only the read rows use them. readStatus returns
    // the record's second byte (0x05) and readRegister the 16-bit value 0x0BCD.
    bench.board.answerStatusReadsWith({0x20, 0x05, 0x00});
    bench.board.answerRegisterReadsWith(FakeCommandBoard::registerReply(32, 0x0BCD));
    CaptureStdout();
    ASSERT_EQ(bench.bringUp(), 0);
    EXPECT_EQ(c.operation(*bench.daq), c.result);
    // The trace output is discarded; only the bytes and the return value are checked here.
    GetCapturedStdout();
    EXPECT_EQ(bench.bytesAfterClose(), c.bytes);
  }
}

TEST(DaqControllerN, ConfigureBeforeInitializeIsRefusedAndLeavesStatusEmpty) {
  DaqControllerN daq;
  CaptureStdout();
  // Refused before initialize with -1. The refusal goes to standard output, not to the error
  // stream.
  EXPECT_EQ(daq.configure(), -1);
  EXPECT_EQ(GetCapturedStdout(),
            "DaqControllerN::configure()\n"
            "DaqController::configure() : Retry AFTER calling DaqController::initialize()\n");
  EXPECT_TRUE(daq.mStatus.none());
}

// initialize sets bit 0 (0b01), configure adds bit 1 (0b11) and finalize clears both. The trace
// must begin with the initialize line.
TEST(DaqControllerN, InitializeAndConfigureSetOneFlagEachAndFinalizeClearsBoth) {
  Bench bench;
  CaptureStdout();
  EXPECT_EQ(bench.daq->initialize(), 0);
  EXPECT_EQ(bench.daq->mStatus.to_ullong(), 0b01u);
  bench.daq->mTcpComm.setIPAddressPort("127.0.0.1", bench.board.port());
  EXPECT_EQ(bench.daq->configure(), 0);
  EXPECT_EQ(bench.daq->mStatus.to_ullong(), 0b11u);
  EXPECT_EQ(bench.daq->finalize(), 0);
  const std::string out = GetCapturedStdout();
  EXPECT_TRUE(bench.daq->mStatus.none());
  EXPECT_EQ(out.find("DaqControllerN::initialize()\n"), 0u) << out;
  EXPECT_NE(out.find("DaqControllerN::configure()\n"), std::string::npos) << out;
}

TEST(DaqControllerN, CommandsAreRefusedUntilBothFlagsAreSet) {
  Bench bench;
  CaptureStdout();
  CaptureStderr();
  // Operations such as writeRegister and BCReset still return 0 when refused, while a direct
  // sendCommand returns -1. Each of the four refused calls writes the status error once, hence
  // four copies.
  EXPECT_EQ(bench.daq->writeRegister(0, 29, 7), 0);  // new: refused, still 0
  char byte = 1;
  EXPECT_EQ(bench.daq->sendCommand(1, 1, &byte), -1);
  bench.daq->initialize();
  EXPECT_EQ(bench.daq->BCReset(), 0);  // initialized only: refused
  EXPECT_EQ(bench.daq->sendCommand(1, 1, &byte), -1);
  GetCapturedStdout();
  EXPECT_EQ(GetCapturedStderr(), std::string(kStatusError) + kStatusError + kStatusError + kStatusError);
}

// Only the run-mode command before finalize and the register write after the second initialize and
// configure reach the board. setConfMode, BCReset and writeRegister(0, 1, 0) are refused, giving
// three error lines. The refused configure prints only to standard output.
TEST(DaqControllerN, FinalizeClosesTheDoorUntilInitializeAndConfigureAgain) {
  Bench bench;
  CaptureStdout();
  CaptureStderr();
  ASSERT_EQ(bench.bringUp(), 0);
  bench.daq->setRunMode(0);
  bench.daq->finalize();
  bench.daq->setConfMode(0);
  bench.daq->BCReset();
  // configure alone does not reopen: the initialized flag went too.
  EXPECT_EQ(bench.daq->configure(), -1);
  bench.daq->writeRegister(0, 1, 0);
  ASSERT_EQ(bench.daq->initialize(), 0);
  ASSERT_EQ(bench.daq->configure(), 0);
  bench.daq->writeRegister(0, 29, 7);
  GetCapturedStdout();
  EXPECT_EQ(GetCapturedStderr(), std::string(kStatusError) + kStatusError + kStatusError);
  EXPECT_EQ(bench.bytesAfterClose(), cat({kRunMode, kWriteReg29Is7}));
}

TEST(DaqControllerN, ErrorsAreGatedAtTwoHundred) {
  // Levels 199 and 200 sit on either side of the gate. A fresh, unconfigured controller makes
  // calPulse a refused send, so the error line appears only at 200.
  for (int level : {199, 200}) {
    SCOPED_TRACE(level);
    VerbosityScope verbosity(level);
    DaqControllerN daq;
    CaptureStderr();
    daq.calPulse();
    EXPECT_EQ(GetCapturedStderr(), level >= 200 ? kStatusError : "");
  }
}

TEST(DaqControllerN, FailedConnectionIsReturnedAndConfiguredFlagSetAnyway) {
  // Bound but not listening: connections are refused.
  const testsupport::OwnedFd closed = testsupport::loopbackTcpSocket(false);
  const int closedPort = testsupport::localPort(closed.get());
  ASSERT_GT(closedPort, 0);
  DaqControllerN daq;
  CaptureStdout();
  CaptureStderr();
  daq.initialize();
  daq.mTcpComm.setIPAddressPort("127.0.0.1", closedPort);
  // The result is -2, yet both flags are set (count 2). Later commands therefore pass the state
  // guard and reach the unconnected manager: no "Status error", only the manager's connect
  // failure.
  const int result = daq.configure();
  // Commands now go to the unconnected manager, which reports its own errors.
  EXPECT_EQ(daq.setRunMode(0), 0);
  GetCapturedStdout();
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(result, -2);
  EXPECT_EQ(daq.mStatus.count(), 2u);
  EXPECT_NE(err.find("Could not connect socket to any address"), std::string::npos) << err;
  EXPECT_EQ(err.find("Status error"), std::string::npos) << err;
}

struct TraceCase {
  int level;
  std::string out;
};

TEST(DaqControllerN, TraceLinesFollowTheVerbosityGates) {
  // The dump shows the same eight bytes as kWriteReg29Is7 as two 32-bit words, then a zero word.
  const std::string dump =
      "--- A6Message Contents ---\n"
      "  Message Type  : 166\n"
      "  Command ID    : 1\n"
      "  Payload size  : 5\n"
      "  packet size   : 8\n"
      "[0000] 0xa60105b4\n"
      "[0001] 0x103a000e\n"
      "[0002] 0x00000000\n"
      "\n";
  // Each gate is tested on both sides. 520 adds the command name, 530 the send line and 600 the
  // message dump, while 519 prints nothing.
  const std::vector<TraceCase> cases = {
      {519, ""},
      {520, "--CMD >> Write Register\n"},
      {529, "--CMD >> Write Register\n"},
      {530, "--CMD >> Write Register\n---send a command to the server....\n"},
      {599, "--CMD >> Write Register\n---send a command to the server....\n"},
      {600, "--CMD >> Write Register\n---send a command to the server....\n" + dump},
  };
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.level);
    Bench bench;
    CaptureStdout();
    ASSERT_EQ(bench.bringUp(), 0);
    GetCapturedStdout();
    // Verbosity is raised only after bringUp, so configure's own trace stays out of the compared
    // text.
    VerbosityScope verbosity(c.level);
    CaptureStdout();
    bench.daq->writeRegister(0, 29, 7);
    const std::string out = GetCapturedStdout();
    // At 600 the socket layer adds its own write trace after the dump.
    EXPECT_EQ(out.substr(0, c.out.size()), c.out);
    if (c.level < 600) {
      EXPECT_EQ(out, c.out);
    }
  }
}

struct NamedOperation {
  const char* line;
  std::function<void(DaqControllerN&)> operation;
};

// Every operation prints its name at the operations level even though its send is refused.
// enableDout prints two lines because it makes two register writes.
TEST(DaqControllerN, EveryOperationNamesItselfAtFiveTwenty) {
  const std::vector<NamedOperation> cases = {
      {"--CMD >> Bunch Counter Reset\n", [](DaqControllerN& d) { d.BCReset(); }},
      {"--CMD >> Event Counter Reset\n", [](DaqControllerN& d) { d.ECReset(); }},
      {"--CMD >> Calibration Pulse\n", [](DaqControllerN& d) { d.calPulse(); }},
      {"--CMD >> Write Register\n", [](DaqControllerN& d) { d.writeRegister(0, 1, 2); }},
      {"--CMD >> Global Reset\n", [](DaqControllerN& d) { d.globalReset(0); }},
      {"--CMD >> Global Pulse\n", [](DaqControllerN& d) { d.globalPulse(0, 1); }},
      {"--CMD >> Set RunMode\n", [](DaqControllerN& d) { d.setRunMode(0); }},
      {"--CMD >> Set ConfMode\n", [](DaqControllerN& d) { d.setConfMode(0); }},
      {"--CMD >> Write Register\n--CMD >> Write Register\n", [](DaqControllerN& d) { d.enableDout(0); }},
      {"--CMD >> Read Register Status in Firmware\naddress: 0, value: 0\n",
       [](DaqControllerN& d) { d.readStatus(1); }},
      {"--CMD >> Read Register....\n", [](DaqControllerN& d) { d.readRegister(0, 1); }},
  };
  for (const NamedOperation& c : cases) {
    SCOPED_TRACE(c.line);
    VerbosityScope verbosity(VerbosityLevel::kOperations);
    DaqControllerN daq;  // never configured: every send is refused
    CaptureStdout();
    CaptureStderr();
    c.operation(daq);
    GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(), c.line);
  }
}

struct RegisterCase {
  std::uint16_t address;
  std::uint16_t value;
};

// Values at the 16-bit sign edges (0x7FFF, 0x8000, 0x8001, 0xFFFF) must come back unsigned, e.g.
// 0xFFFF as 65535, not -1.
TEST(DaqControllerN, ReadRegisterReturnsTheSixteenBitValueAndConsumesAnnouncedPayload) {
  // The third byte of each record is also its payload length; the fake board
  // sends that many decoy bytes after it.
  const std::vector<RegisterCase> cases = {
      {0, 0x0000}, {32, 0x7FFF}, {35, 0x8000}, {0x7FFF, 0xFFFF}, {0x0100, 0x8001}, {255, 0x00FF},
  };
  for (const RegisterCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "address " << c.address << " value " << c.value);
    Bench bench;
    bench.board.answerRegisterReadsWith(FakeCommandBoard::registerReply(c.address, c.value));
    // The status reply is queued behind the register reply. readStatus(7) returning 0x2A proves
    // that readRegister consumed exactly its own reply, decoy payload bytes included.
    bench.board.answerStatusReadsWith({0x07, 0x2A, 0x00});
    CaptureStdout();
    ASSERT_EQ(bench.bringUp(), 0);
    EXPECT_EQ(bench.daq->readRegister(0, 32), static_cast<int>(c.value));
    // Still in step with the stream: the next reply is the status reply.
    EXPECT_EQ(bench.daq->readStatus(7), 0x2A);
    GetCapturedStdout();
  }
}

// A reply with no value record gives 0. With two records of the same kind, the later one wins: its
// bytes 0xBE 0xEF give 0xBEEF, not 0x1100.
TEST(DaqControllerN, ReadRegisterIsZeroWithoutAValueRecordAndTakesTheLastOne) {
  const Bytes addressOnly = cat(
      {FakeCommandBoard::framedRecord(0xEA, 0x00, 0x20), FakeCommandBoard::framedRecord(0xE9, 0x0F, 0x03)});
  const Bytes twoValues = cat(
      {FakeCommandBoard::framedRecord(0xEC, 0x11, 0x00), FakeCommandBoard::framedRecord(0xEC, 0xBE, 0xEF)});
  const std::vector<std::pair<Bytes, int>> cases = {{addressOnly, 0}, {twoValues, 0xBEEF}};
  for (const auto& [reply, expected] : cases) {
    Bench bench;
    bench.board.answerRegisterReadsWith(reply);
    CaptureStdout();
    ASSERT_EQ(bench.bringUp(), 0);
    EXPECT_EQ(bench.daq->readRegister(0, 32), expected);
    GetCapturedStdout();
  }
}

// At the transport level a register read adds a received-message line after the send line; the
// returned value is still 2.
TEST(DaqControllerN, ReadRegisterTracesTheReplyAtFiveThirty) {
  Bench bench;
  bench.board.answerRegisterReadsWith(FakeCommandBoard::registerReply(1, 2));
  CaptureStdout();
  ASSERT_EQ(bench.bringUp(), 0);
  GetCapturedStdout();
  VerbosityScope verbosity(VerbosityLevel::kTransport);
  CaptureStdout();
  EXPECT_EQ(bench.daq->readRegister(0, 1), 2);
  EXPECT_EQ(GetCapturedStdout(),
            "--CMD >> Read Register....\n"
            "---send a command to the server....\n"
            "---Received a message from the server ...\n");
}

struct StatusCase {
  Bytes reply;
  int value;
  std::string line;
};

// At verbosity 0 readStatus still prints. The address and value come out in decimal (0x20 as 32,
// 0xAB as 171) and the value byte is returned.
TEST(DaqControllerN, ReadStatusReturnsTheValueByteAndAlwaysPrintsIt) {
  const std::vector<StatusCase> cases = {
      {{0x20, 0xAB, 0x00}, 0xAB, "address: 32, value: 171\n"},
      {{0xFF, 0xFF, 0x00}, 0xFF, "address: 255, value: 255\n"},
      {FakeCommandBoard::framedRecord(0x05, 0x00, 0x03), 0, "address: 5, value: 0\n"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.line);
    VerbosityScope verbosity(0);
    Bench bench;
    bench.board.answerStatusReadsWith(c.reply);
    CaptureStdout();
    ASSERT_EQ(bench.bringUp(), 0);
    GetCapturedStdout();
    CaptureStdout();
    EXPECT_EQ(bench.daq->readStatus(0x120), c.value);
    EXPECT_EQ(GetCapturedStdout(), c.line);
  }
}

struct UnreadyState {
  const char* what;
  std::function<void(DaqControllerN&, int refusingPort)> reach;
};

// A read that is refused or has no connection returns 0 and prints a zero status line. It must not
// fall back to descriptor 0: the decoy there would otherwise yield 0x4242.
TEST(DaqControllerN, ReadsWithoutAConnectionReturnEmptyReplyValuesAndLeaveStdinAlone) {
  const std::vector<UnreadyState> states = {
      {"new", [](DaqControllerN&, int) {}},
      {"initialized only", [](DaqControllerN& d, int) { d.initialize(); }},
      {"connection failed",
       [](DaqControllerN& d, int port) {
         d.initialize();
         d.mTcpComm.setIPAddressPort("127.0.0.1", port);
         d.configure();
       }},
  };
  // Bound but not listening, so the "connection failed" state gets a port that refuses
  // connections.
  const testsupport::OwnedFd closed = testsupport::loopbackTcpSocket(false);
  // What a read from descriptor 0 would find: a value record for 0x4242.
  const std::string decoy = "\xEA\x00\x00\xEC\x42\x42";
  for (const UnreadyState& s : states) {
    SCOPED_TRACE(s.what);
    // A fresh decoy for each state, so every state starts with the full string waiting on standard
    // input.
    StdinDecoy stdinDecoy(decoy);
    DaqControllerN daq;
    CaptureStdout();
    CaptureStderr();
    s.reach(daq, testsupport::localPort(closed.get()));
    EXPECT_EQ(daq.readRegister(0, 5), 0);
    EXPECT_EQ(daq.readStatus(3), 0);
    const std::string out = GetCapturedStdout();
    GetCapturedStderr();
    EXPECT_NE(out.find("address: 0, value: 0\n"), std::string::npos) << out;
    EXPECT_EQ(stdinDecoy.unread(), decoy);
  }
}

TEST(DaqControllerN, SendCommandRefusesPayloadSizesAMessageCannotCarry) {
  Bench bench;
  CaptureStdout();
  ASSERT_EQ(bench.bringUp(), 0);
  GetCapturedStdout();
  std::vector<char> big(300, '\x11');
  CaptureStderr();
  // 256 and -1 fall outside what the one size byte can carry, and both are refused with the
  // sendCommand error. Neither reaches the wire, which is why only 258 bytes arrive.
  EXPECT_EQ(bench.daq->sendCommand(1, 256, big.data()), -1);
  EXPECT_EQ(bench.daq->sendCommand(1, -1, big.data()), -1);
  EXPECT_NE(GetCapturedStderr().find("ERROR in DaqController::sendCommand(...) : "), std::string::npos);
  EXPECT_EQ(bench.daq->sendCommand(1, 255, big.data()), 0);
  const Bytes bytes = bench.bytesAfterClose();
  // 258 bytes is the 3-byte header plus the 255-byte payload, with 0xFF as the size byte.
  ASSERT_EQ(bytes.size(), 258u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 3), (Bytes{0xA6, 0x01, 0xFF}));
}

}  // namespace
