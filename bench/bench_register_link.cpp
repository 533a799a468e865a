// The UDP register link: one acknowledged register write, through the
// register controller and as a bare exchange of the same datagrams between
// two plain sockets, both against a peer thread that acknowledges at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "bench/support/Controllers.h"
#include "bench/support/Latency.h"
#include "bench/support/LoopbackPeers.h"
#include "bench/support/ResultTable.h"
#include "comm/CommunicationMgr.h"
#include "comm/ShortPause.h"

namespace {

using fei4bench::Bytes;
using fei4bench::Quantity;
using fei4bench::Row;
using fei4bench::Target;

// writeRegister(0, 29, 7) on the wire.
const Bytes kWriteRequest = {0xFF, 0x80, 0x0C, 0x05, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x1D, 0x00, 0x07, 0x01};
constexpr std::uint8_t kWriteAcknowledged = 0x88;

// The acknowledgement as a board sends it: the request's header with code
// 0x88 and no payload (13 bytes out, 8 back).
Bytes acknowledge(const std::uint8_t* request, std::size_t length) {
  if (length < 8) return {};
  Bytes reply(request, request + 8);
  reply[1] = kWriteAcknowledged;
  reply[3] = 0;
  return reply;
}

// Argument: a pause in microseconds before each request, 0 or the 2 that
// the socket manager keeps before every command packet.
void BM_BareUdpExchange(benchmark::State& state) {
  const auto pause = static_cast<unsigned int>(state.range(0));
  fei4bench::UdpAnsweringPeer peer(acknowledge);
  fei4bench::OwnedFd client = fei4bench::udpSocket();
  const sockaddr_in destination = testsupport::loopbackAddress(peer.port());
  std::uint8_t reply[1024];
  bool acknowledged = true;
  fei4bench::LatencyRecorder().run(state, [&] {
    if (pause > 0) shortPause(pause);
    ::sendto(client.get(), kWriteRequest.data(), kWriteRequest.size(), 0,
             reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    const ssize_t got = ::recv(client.get(), reply, sizeof reply, 0);
    acknowledged = acknowledged && got == 8 && reply[1] == kWriteAcknowledged;
  });
  if (!acknowledged) state.SkipWithError("a write was not acknowledged");
}
BENCHMARK(BM_BareUdpExchange)->Arg(0)->Arg(2)->UseManualTime();

// The socket layer alone: a CommandSet out and the acknowledgement read back
// through one UDP manager, as the register controller uses it.
void BM_ManagerUdpExchange(benchmark::State& state) {
  fei4bench::UdpAnsweringPeer peer(acknowledge);
  CommunicationMgr manager("UDP", 10000);
  manager.setIPAddressPort("127.0.0.1", peer.port());
  manager.createUDPSocket();
  CommandSet request(0xFF);
  request.mRW = 0x80;
  request.mCommandID = 12;
  request.setAddress(12);
  request.setPayload(reinterpret_cast<const char*>(kWriteRequest.data()) + CommandSet::kHeaderSize,
                     static_cast<int>(kWriteRequest.size()) - CommandSet::kHeaderSize);
  CommandSet reply;
  bool acknowledged = true;
  fei4bench::LatencyRecorder().run(state, [&] {
    manager.write(request);
    acknowledged = manager.read(reply) == 0 && reply.mRW == kWriteAcknowledged && acknowledged;
  });
  if (!acknowledged) state.SkipWithError("a write was not acknowledged");
}
BENCHMARK(BM_ManagerUdpExchange)->UseManualTime();

void BM_ControllerHWriteRegister(benchmark::State& state) {
  fei4bench::UdpAnsweringPeer peer(acknowledge);
  fei4bench::TcpAnsweringPeer commandLink(0, {});
  fei4bench::ConnectedControllerH daq(commandLink.port(), peer.port());
  fei4bench::LatencyRecorder().run(state, [&] { daq->writeRegister(0, 29, 7); });
}
BENCHMARK(BM_ControllerHWriteRegister)->UseManualTime();

std::vector<Row> registerLinkRows() {
  return {
      {"DaqControllerH::writeRegister round trip, median",
       Quantity::of("BM_ControllerHWriteRegister", "p50_us"), Quantity::of("BM_BareUdpExchange/0", "p50_us"),
       1.0, "us", Target::RatioAtMost, 1.3},
      {"DaqControllerH::writeRegister against a bare exchange with the same 2 us pause, median",
       Quantity::of("BM_ControllerHWriteRegister", "p50_us"), Quantity::of("BM_BareUdpExchange/2", "p50_us"),
       1.0, "us", Target::RatioAtMost, 1.3},
      {"DaqControllerH::writeRegister 99th percentile against its median",
       Quantity::of("BM_ControllerHWriteRegister", "p99_us"),
       Quantity::of("BM_ControllerHWriteRegister", "p50_us"), 1.0, "us"},
      {"CommunicationMgr UDP write + read of a register write, median",
       Quantity::of("BM_ManagerUdpExchange", "p50_us"), Quantity::of("BM_BareUdpExchange/0", "p50_us"), 1.0,
       "us"},
  };
}

}  // namespace

int main(int argc, char** argv) { return fei4bench::runBenchmarks(argc, argv, registerLinkRows()); }
