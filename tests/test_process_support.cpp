// The process and namespace helpers carry every end-to-end test, so their
// own failure modes are pinned down here.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/Process.h"

using namespace std::chrono_literals;
using testsupport::BackgroundProcess;
using testsupport::runProcess;

TEST(ProcessSupport, CollectsBothStreamsAndExitStatus) {
  const auto r = runProcess("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.timedOut);
  // peakRssKiB is positive for any program that ran.
  EXPECT_GT(r.peakRssKiB, 0) << "the benchmarks report it as the program's peak memory";
}

TEST(ProcessSupport, KillsAProgramThatOutlivesItsTimeout) {
  // exec makes sleep replace the shell, so the process killed after 300 ms is the one still
  // running; what it printed before the kill is kept.
  const auto r = runProcess("/bin/sh", {"-c", "echo started; exec sleep 30"}, 300ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");
}

TEST(ProcessSupport, MissingProgramExitsWith127) {
  // A program that cannot be run is reported as a normal exit with status 127, the status shells
  // use for a missing command.
  const auto r = runProcess("/nonexistent/program");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 127);
}

TEST(ProcessSupport, BackgroundProcessWaitsForOutputAndStopsBySignal) {
  BackgroundProcess p("/bin/sh", {"-c", "echo ready; exec sleep 30"});
  ASSERT_TRUE(p.running());
  // waitForOutput returns true once "ready" appears on the output within 5 seconds.
  ASSERT_TRUE(p.waitForOutput("ready", 5s));
  // stop sends the given signal, and the result it returns records that signal.
  const auto r = p.stop(SIGTERM);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(p.running());
}

TEST(ProcessSupport, PrivateNamespaceAllowsPrivilegedPortOnLoopback) {
  std::string why;
  // Without the rights to make a private network namespace the test is skipped, and why holds the
  // reason.
  if (!testsupport::enterPrivateNetworkNamespace(&why)) GTEST_SKIP() << why;
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 24 is below 1024, so binding it normally needs privileges; inside the private namespace
  // the bind succeeds.
  a.sin_port = htons(24);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(s);
  // A second call is harmless.
  EXPECT_TRUE(testsupport::enterPrivateNetworkNamespace(&why));
}
