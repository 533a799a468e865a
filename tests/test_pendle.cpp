// The test server as a process: a client sends message packets over TCP to
// port 50001 of the local host and the server's output and exit status are
// checked. The tests run in a network namespace of their own when the
// system allows it, so that nothing else on the machine shares the port.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "comm/A6Message.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/Process.h"

using namespace std::chrono_literals;
using testsupport::BackgroundProcess;
using testsupport::OwnedFd;

namespace {

constexpr int kPort = 50001;

A6Message command(const std::vector<unsigned char>& payload) {
  A6Message message(166);
  message.mCommandID = 1;
  message.setPayload(reinterpret_cast<const char*>(payload.data()), static_cast<int>(payload.size()));
  return message;
}

std::string dumpOf(const A6Message& message) {
  std::ostringstream out;
  message.dump(out);
  return out.str();
}

std::string receivedLines(int n, const A6Message& message) {
  return "n = " + std::to_string(n) + "\nMessage received: " + std::to_string(message.payloadSize()) +
         " bytes\n" + dumpOf(message);
}

// Everything up to the accepted connection; the descriptor number is the
// server's business, so it is matched, not fixed.
const std::regex kServerStart(
    "Create communication buffer \\(TCP\\) size=10000\n"
    "Listening for connection request\n"
    "Waiting to accept a connection request\n"
    "Accepted connection from and created a socket [1-9][0-9]*\n"
    "Create communication buffer \\(TCP\\) size=10000\n"
    "Connect request accepted\n");

bool portFree(int port) { return testsupport::loopbackTcpSocket(false, port).get() >= 0; }

class Pendle : public ::testing::Test {
 protected:
  void SetUp() override {
    mIsolated = testsupport::enterPrivateNetworkNamespace(&mWhyNotIsolated);
    if (!mIsolated && !portFree(kPort)) {
      GTEST_SKIP() << "port " << kPort << " is in use and " << mWhyNotIsolated;
    }
  }

  // Starts the server and waits until it accepts connections. Skips the
  // test when, sharing the machine's network, someone took the port first.
  void startServer() {
    mServer = std::make_unique<BackgroundProcess>(FEI4_PENDLE_PATH, std::vector<std::string>{});
    ASSERT_TRUE(mServer->running());
    if (mServer->waitForOutput("Waiting to accept a connection request\n", 20s)) return;
    const testsupport::ProcessResult r = mServer->stop(SIGKILL);
    if (!mIsolated && r.err.find("could not bind") != std::string::npos) {
      GTEST_SKIP() << "port " << kPort << " was taken meanwhile: " << r.err;
    }
    FAIL() << "server did not get ready; out:\n" << r.out << "err:\n" << r.err;
  }

  // Waits for the server to end by itself.
  testsupport::ProcessResult serverEnd() { return mServer->stop(0, 20s); }

  bool mIsolated = false;
  std::string mWhyNotIsolated;
  std::unique_ptr<BackgroundProcess> mServer;
};

TEST_F(Pendle, ReadsTwoMessagesFromOneClientAndEnds) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  if (IsSkipped()) return;
  const A6Message first = command({0x12, 0x34});
  const A6Message second = command({0x56, 0x78});
  {
    OwnedFd client = testsupport::connectTo(kPort);
    ASSERT_GE(client.get(), 0);
    // Both in one send: the server must still split them at the length byte.
    std::vector<unsigned char> wire(first.data(), first.data() + first.packetSize());
    wire.insert(wire.end(), second.data(), second.data() + second.packetSize());
    ASSERT_TRUE(testsupport::sendAll(client.get(), wire));
    // The server closes the connection once it has both.
    EXPECT_TRUE(testsupport::receiveSome(client.get()).empty());
  }
  const testsupport::ProcessResult r = serverEnd();
  ASSERT_TRUE(r.exited) << r.out << r.err;
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  std::smatch start;
  ASSERT_TRUE(std::regex_search(r.out, start, kServerStart, std::regex_constants::match_continuous)) << r.out;
  EXPECT_EQ(start.suffix().str(), receivedLines(1, first) + receivedLines(2, second));
}

TEST_F(Pendle, ClientClosingAfterOneMessageLeavesTheSecondEmpty) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  if (IsSkipped()) return;
  const A6Message only = command({0x01, 0x02});
  {
    OwnedFd client = testsupport::connectTo(kPort);
    ASSERT_GE(client.get(), 0);
    ASSERT_TRUE(testsupport::sendAll(client.get(), std::vector<unsigned char>(only.data(), only.data() + 5)));
  }
  const testsupport::ProcessResult r = serverEnd();
  ASSERT_TRUE(r.exited) << r.out << r.err;
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "") << "a closed peer is not an error";
  std::smatch start;
  ASSERT_TRUE(std::regex_search(r.out, start, kServerStart, std::regex_constants::match_continuous)) << r.out;
  EXPECT_EQ(start.suffix().str(), receivedLines(1, only) + receivedLines(2, A6Message()));
}

TEST_F(Pendle, PortAlreadyTakenEndsWithStatusOneAndAReason) {
  if (!mIsolated) GTEST_SKIP() << "needs a private network namespace to hold the port: " << mWhyNotIsolated;
  const OwnedFd holder = testsupport::loopbackTcpSocket(true, kPort);
  ASSERT_GE(holder.get(), 0);

  const testsupport::ProcessResult r = testsupport::runProcess(FEI4_PENDLE_PATH, {}, 20s);
  ASSERT_TRUE(r.exited) << r.out << r.err;
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "Create communication buffer (TCP) size=10000\n");
  EXPECT_EQ(r.err, "pendle: could not bind TCP port 50001 on localhost\n");
}

}  // namespace
