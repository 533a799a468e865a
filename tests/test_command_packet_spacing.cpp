// Command packets of one manager leave at least 2 us apart, counted from the
// previous send. (That a manager idle for longer sends at once shows in the
// register-link benchmarks, not here.) The gaps are read from the kernel's receive timestamps at a loopback UDP peer: on
// loopback a datagram is stamped inside the sender's send call.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>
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

TEST(CommandPacketSpacing, BackToBackWritesLeaveAtLeastTwoMicrosecondsApart) {
  testsupport::VerbosityScope quiet(VerbosityLevel::kErrors);
  // On one CPU the kernel stamps the datagrams in the order they are sent;
  // a sender that moves between CPUs may see them stamped out of order.
  cpu_set_t saved;
  ASSERT_EQ(0, ::sched_getaffinity(0, sizeof saved, &saved));
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(0, ::sched_setaffinity(0, sizeof one, &one));
  struct RestoreAffinity {
    cpu_set_t set;
    ~RestoreAffinity() { ::sched_setaffinity(0, sizeof set, &set); }
  } restore{saved};
  Link link;
  // The kernel turns receive stamping on for the whole stack a moment after
  // the first socket asks for it; until then a datagram is stamped when it
  // is read, not when it arrives. One burst, unjudged, gives it that moment.
  for (int i = 0; i < 100; ++i) link.send();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 100; ++i) receiveStamped(link.board.get());
  // Bursts small enough for the peer's receive buffer to hold whole.
  constexpr int kBursts = 20, kPackets = 100;
  int tooClose = 0;
  std::int64_t closest = INT64_MAX;
  for (int burst = 0; burst < kBursts; ++burst) {
    for (int i = 0; i < kPackets; ++i) link.send();
    std::int64_t previous = 0;
    for (int i = 0; i < kPackets; ++i) {
      const std::int64_t stamp = receiveStamped(link.board.get());
      ASSERT_NE(0, stamp) << "datagram " << i << " of burst " << burst << " did not come with a timestamp";
      if (i > 0) {
        closest = std::min(closest, stamp - previous);
        // Real-time clock stamps: allow for its rate adjustment (at most 0.05 %).
        if (stamp - previous < 1999) ++tooClose;
      }
      previous = stamp;
    }
  }
  EXPECT_EQ(0, tooClose) << "closest gap " << closest << " ns";
}

}  // namespace
