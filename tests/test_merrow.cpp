// merrow as a process against a fake board on the board's own ports, inside
// a network namespace of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/FakeRegisterBoard.h"
#include "tests/support/Process.h"

using testsupport::Bytes;
using testsupport::FakeRegisterBoard;
using testsupport::hex;
using testsupport::registerRequest;

namespace {

using namespace std::chrono_literals;

// The fixed ports the fake board takes in every test; SetUp first moves the test into a private
// network namespace and skips it if that fails.
constexpr int kTcpPort = 24;
constexpr int kUdpPort = 4660;

// Compared as a prefix of the program's standard output; sizeof - 1 leaves out the terminating
// null.
const char kSystemSummary[] =
    "\n *-----------------------------*\n      System construction\n  -----------------------------\n"
    "   number of Modules     : 1\n   number of FE-I4 chips : 1\n *-----------------------------*\n\n"
    "Create communication buffer (TCP) size=10000\nCreate communication buffer (UDP) size=10000\n";

// The chip's start-up values, then global register 29 = 7, then the
// read-back request for global register 32, all for chip 0.
std::vector<Bytes> expectedDatagrams() {
  // Order matters: the datagrams the board received are compared with these by index.
  std::vector<Bytes> datagrams = testsupport::startUpWrites(0);
  datagrams.push_back(testsupport::chipRegisterWrite(0, 29, 0x0007));
  datagrams.push_back(registerRequest(0x80, 9, {0x00, 0x20, 0x01}));
  return datagrams;
}

// False whenever the tail is longer than the text, so compare never gets a negative offset.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void expectDatagrams(const FakeRegisterBoard& board) {
  const std::vector<Bytes> expected = expectedDatagrams();
  const std::vector<Bytes> sent = board.datagrams();
  // Checking the count first keeps the loop from indexing past either vector; hex gives a readable
  // difference on failure.
  ASSERT_EQ(sent.size(), expected.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(hex(sent[i]), hex(expected[i])) << "datagram " << i;
}

class MerrowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testsupport::enterPrivateNetworkNamespace(&why)) {
      GTEST_SKIP() << "cannot make a private network namespace for ports 24 and 4660: " << why;
    }
  }

  testsupport::ProcessResult runMerrow(const std::vector<std::string>& args) {
    // A hung program is stopped after 60 seconds and reported through timedOut, which each test
    // asserts false.
    return testsupport::runProcess(FEI4_MERROW_PATH, args, 60s);
  }
};

TEST_F(MerrowTest, LoadsTheChipWritesOneRegisterAndDumpsTheReadBack) {
  const std::string readBackDump =
      "--- CommandSet Contents ---\n  Message Type  : 255\n  Read or Write : 200\n  Command ID    : 9\n"
      "  Payload size  : 2\n  Address       : 32\n  packet size   : 10\n"
      "[0000] 0xffc80902\n[0001] 0x00000020\n[0002] 0xbeef0000\n\n";
  // Arguments change nothing.
  const std::vector<std::vector<std::string>> commandLines = {{}, {"--help", "7"}};
  // Each command line gets a fresh board, so the datagrams of one run never mix into the next.
  for (const auto& args : commandLines) {
    SCOPED_TRACE(args.size());
    FakeRegisterBoard board(kUdpPort, kTcpPort);
    ASSERT_TRUE(board.ok()) << board.error();
    // The read-back dump expected above shows these ten bytes as 32-bit words: 0xffc80902,
    // 0x00000020, and 0xbeef padded with two zero bytes.
    board.setReadBack({0xFF, 0xC8, 0x09, 0x02, 0x00, 0x00, 0x00, 0x20, 0xBE, 0xEF});

    const testsupport::ProcessResult run = runMerrow(args);
    ASSERT_TRUE(run.started);
    ASSERT_FALSE(run.timedOut) << run.out << run.err;
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.substr(0, sizeof kSystemSummary - 1), kSystemSummary);
    // On failure only the last 600 characters of the output are printed.
    EXPECT_TRUE(endsWith(run.out, readBackDump))
        << run.out.substr(run.out.size() > 600 ? run.out.size() - 600 : 0);
    expectDatagrams(board);
  }
}

TEST_F(MerrowTest, GoesOnOverUdpWhenTheBoardRefusesTcp) {
  // Without TCP all the UDP writes must still arrive in full, as expectDatagrams checks.
  FakeRegisterBoard board(kUdpPort, FakeRegisterBoard::kNoTcp);
  ASSERT_TRUE(board.ok()) << board.error();

  const testsupport::ProcessResult run = runMerrow({});
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut) << run.out << run.err;
  // The register read back never came.
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err, "Could not connect socket to any address\n");
  EXPECT_TRUE(
      endsWith(run.out, "Error!! (DaqControllerH) no TCP connection to read the register back from.\n"));
  expectDatagrams(board);
}

TEST_F(MerrowTest, RunsToItsEndWithNoBoardAtAll) {
  // Every request meets a closed port: the program reports it and still
  // ends, as configure() succeeded.
  const testsupport::ProcessResult run = runMerrow({});
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut) << run.out << run.err;
  EXPECT_EQ(run.exitStatus, 1);
  // Only the first line of standard error is compared; without any newline, find gives npos, npos
  // + 1 wraps to 0, and the empty substring fails the check.
  EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), "Could not connect socket to any address\n");
  EXPECT_TRUE(
      endsWith(run.out, "Error!! (DaqControllerH) no TCP connection to read the register back from.\n"));
}

TEST_F(MerrowTest, ResendsARequestWhoseReplyWasLost) {
  FakeRegisterBoard board(kUdpPort, kTcpPort);
  ASSERT_TRUE(board.ok()) << board.error();
  board.setReadBack({0xFF, 0xC8, 0x09, 0x02, 0x00, 0x00, 0x00, 0x20, 0xBE, 0xEF});
  int requests = 0;
  // The acknowledgement of the fifth request is lost on its way.
  board.setResponder([&](const Bytes& request) { return ++requests == 5 ? Bytes{} : board.defaultAnswer(request); });

  const testsupport::ProcessResult run = runMerrow({});
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut) << run.out << run.err;
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  std::vector<Bytes> expected = expectedDatagrams();
  const Bytes resent = expected[4];
  // The resend is expected directly after the lost request, at index 5, with all later datagrams
  // moved one place on.
  expected.insert(expected.begin() + 5, resent);
  const std::vector<Bytes> sent = board.datagrams();
  ASSERT_EQ(sent.size(), expected.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(hex(sent[i]), hex(expected[i])) << "datagram " << i;
}

TEST_F(MerrowTest, GivesUpOnASilentBoardWithStatusOne) {
  FakeRegisterBoard board(kUdpPort, kTcpPort);
  ASSERT_TRUE(board.ok()) << board.error();
  // Every request gets an empty answer, so no write is ever acknowledged.
  board.setResponder([](const Bytes&) { return Bytes{}; });

  const testsupport::ProcessResult run = runMerrow({});
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut) << run.out << run.err;
  EXPECT_EQ(run.exitStatus, 1);
  // The first start-up write, sent once and resent three times; nothing after it.
  const std::vector<Bytes> sent = board.datagrams();
  ASSERT_EQ(sent.size(), 4u);
  for (const Bytes& datagram : sent) EXPECT_EQ(hex(datagram), hex(expectedDatagrams().front()));
}

}  // namespace
