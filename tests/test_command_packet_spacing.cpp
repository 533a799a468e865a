// Command packets of one manager leave at least 2 us apart, counted from the
// previous send. (That a manager idle for longer sends at once shows in the
// register-link benchmarks, not here.) The gaps are read from the kernel's
// receive timestamps at a loopback UDP peer: on loopback a datagram is
// stamped inside the sender's send call.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <vector>

#include "comm/CommandSet.h"
#include "comm/CommunicationMgr.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/OutputCapture.h"

namespace {

using testsupport::OwnedFd;

// Kernel receive time of one datagram in nanoseconds (0 when none came).
std::int64_t receiveStamped(int fd) {
  unsigned char data[64];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  iovec io{data, sizeof data};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(fd, &message, 0) <= 0) return 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp;
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      return std::int64_t{stamp.tv_sec} * 1000000000 + stamp.tv_nsec;
    }
  }
  return 0;
}

struct Link {
  OwnedFd board = testsupport::loopbackUdpSocket();
  CommunicationMgr host;

  Link() {
    const int on = 1;
    EXPECT_EQ(0, ::setsockopt(board.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on));
    host.createBuffer(10000, "UDP");
    host.setIPAddressPort("127.0.0.1", testsupport::localPort(board.get()));
    EXPECT_EQ(0, host.createUDPSocket());
  }

  void send() {
    CommandSet packet(255);
    packet.mRW = 0x80;
    packet.setAddress(12);
    ASSERT_EQ(8, host.write(packet));
  }
};

std::int64_t nanosecondsOf(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

std::int64_t realTimeNow() { return nanosecondsOf(CLOCK_REALTIME); }

// Real-time clock minus steady clock, in nanoseconds: changes when the
// real-time clock is stepped, as a virtual machine's may be at any time.
std::int64_t realTimeOffset() { return realTimeNow() - nanosecondsOf(CLOCK_MONOTONIC); }

TEST(CommandPacketSpacing, BackToBackWritesLeaveAtLeastTwoMicrosecondsApart) {
  testsupport::VerbosityScope quiet(VerbosityLevel::kErrors);
  Link link;
  // Bursts small enough for the peer's receive buffer to hold whole. A burst
  // is sent again when the real-time clock (the stamps' clock) was stepped
  // meanwhile, or when a datagram was stamped only as it was read: the
  // kernel turns its stamping on for sends a little after the socket asks
  // for it. The clock's rate adjustment (at most 0.05 %) is allowed for.
  constexpr int kBursts = 20, kPackets = 100, kMostAttempts = 200;
  int clean = 0, tooClose = 0;
  std::int64_t closest = INT64_MAX;
  for (int attempt = 0; attempt < kMostAttempts && clean < kBursts; ++attempt) {
    const std::int64_t offsetBefore = realTimeOffset();
    for (int i = 0; i < kPackets; ++i) link.send();
    const std::int64_t readingFrom = realTimeNow();
    std::vector<std::int64_t> stamps;
    for (int i = 0; i < kPackets; ++i) {
      stamps.push_back(receiveStamped(link.board.get()));
      ASSERT_NE(0, stamps.back()) << "datagram " << i << " did not come with a timestamp";
    }
    const bool stampedWhenSent = *std::max_element(stamps.begin(), stamps.end()) < readingFrom;
    if (!stampedWhenSent || std::llabs(realTimeOffset() - offsetBefore) > 1000) continue;
    ++clean;
    for (int i = 1; i < kPackets; ++i) {
      closest = std::min(closest, stamps[i] - stamps[i - 1]);
      if (stamps[i] - stamps[i - 1] < 1999) ++tooClose;
    }
  }
  ASSERT_EQ(kBursts, clean) << "no burst was stamped as sent, with a steady real-time clock";
  EXPECT_EQ(0, tooClose) << "closest gap " << closest << " ns";
}

}  // namespace
