// Packets through the socket manager on this host: UDP request/reply round
// trips as a register controller makes them, and message packets over a
// stream as the command link carries them.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "comm/A6Message.h"
#include "comm/CommandSet.h"
#include "comm/CommunicationMgr.h"

namespace {

// The board's side of the register link: one UDP socket on the loopback.
class LoopbackBoard {
 public:
  LoopbackBoard() : mFd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length);
    mPort = ntohs(address.sin_port);
  }
  LoopbackBoard(const LoopbackBoard&) = delete;
  LoopbackBoard& operator=(const LoopbackBoard&) = delete;
  ~LoopbackBoard() { ::close(mFd); }

  int port() const { return mPort; }

  // Answers one request with a one-byte register value; false when the
  // request did not come.
  bool answer() {
    unsigned char request[300];
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    if (::recvfrom(mFd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&sender), &senderLength) <=
        0) {
      return false;
    }
    CommandSet reply(255);
    reply.mRW = 200;
    reply.mCommandID = 1;
    reply.setAddress(1);
    const char value = 31;
    reply.setPayload(&value, 1);
    return ::sendto(mFd, reply.data(), reply.packetSize(), 0, reinterpret_cast<sockaddr*>(&sender),
                    senderLength) == reply.packetSize();
  }

 private:
  int mFd;
  int mPort = 0;
};

void BM_UdpRegisterRoundTrip(benchmark::State& state) {
  LoopbackBoard board;
  CommunicationMgr client;
  client.createBuffer(10000, "UDP");
  client.setIPAddressPort("127.0.0.1", board.port());
  client.createUDPSocket();
  CommandSet request(255);
  request.mRW = 0xC0;
  request.mCommandID = 12;
  request.setAddress(12);
  CommandSet reply;
  for (auto _ : state) {
    client.write(request);
    if (!board.answer() || client.read(reply) != 0) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UdpRegisterRoundTrip)->UseRealTime();

void BM_StreamMessageWriteRead(benchmark::State& state) {
  int ends[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
  CommunicationMgr sender("TCP", 10000);
  CommunicationMgr receiver("TCP", 10000);
  sender.setSocket(ends[0]);
  receiver.setSocket(ends[1]);
  A6Message command(166);
  command.mCommandID = 1;
  command.setPayload("\xB4\x50\x70\x00\x00", 5);
  A6Message received;
  for (auto _ : state) {
    sender.write(command);
    if (receiver.read(received) != 0) {
      state.SkipWithError("message lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * command.packetSize());
}
BENCHMARK(BM_StreamMessageWriteRead)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
