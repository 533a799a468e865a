// Round trip of one acknowledged register write through DaqControllerH,
// against a responder thread on loopback that acknowledges every request.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "daq/DaqControllerH.h"

namespace {

// Acknowledges every datagram by sending it back with rw 0x88.
class Acknowledger {
 public:
  // Binding with a zeroed port lets the kernel pick a free loopback port, which getsockname reads
  // back into mPort; the thread starts last, once the socket and port are ready.
  Acknowledger() : mSocket(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(mSocket, reinterpret_cast<sockaddr*>(&address), &length);
    mPort = ntohs(address.sin_port);
    mThread = std::thread([this] { run(); });
  }
  Acknowledger(const Acknowledger&) = delete;
  Acknowledger& operator=(const Acknowledger&) = delete;
  // run polls with a 20 ms timeout, so it sees mStop within about that long; the socket is closed
  // only after the join, so run never touches a closed descriptor.
  ~Acknowledger() {
    mStop = true;
    mThread.join();
    close(mSocket);
  }

  int port() const { return mPort; }

 private:
  void run() {
    unsigned char datagram[512];
    while (!mStop) {
      pollfd readable = {mSocket, POLLIN, 0};
      if (poll(&readable, 1, 20) <= 0) continue;
      sockaddr_in peer{};
      socklen_t peerLength = sizeof peer;
      const ssize_t got =
          recvfrom(mSocket, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
      // Datagrams under 2 bytes have no byte to overwrite and go unanswered.
      if (got < 2) continue;
      // The rest of the datagram goes back unchanged, at the length received (at most 512 bytes).
      datagram[1] = 0x88;
      sendto(mSocket, datagram, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
    }
  }

  int mSocket;
  int mPort = 0;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

void BM_AcknowledgedRegisterWrite(benchmark::State& state) {
  Acknowledger board;
  DaqControllerH daq;
  daq.initialize();
  // The controller's link is aimed at the kernel-chosen port before its socket is created.
  daq.mUdpComm.setIPAddressPort("127.0.0.1", board.port());
  daq.mUdpComm.createUDPSocket();
  char payload[] = {0x00, 0x1D, 0x00, 0x07, 0x01};
  int failures = 0;
  // A nonzero return counts as unacknowledged; the run goes on.
  for (auto _ : state) failures += daq.writeUDPCommand(12, 5, 12, payload) == 0 ? 0 : 1;
  state.counters["unacknowledged"] = failures;
  state.SetItemsProcessed(state.iterations());
}
// Real time, since each write waits on the responder thread and the kernel.
BENCHMARK(BM_AcknowledgedRegisterWrite)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
