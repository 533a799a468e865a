// The TCP command link: a register read (an 8-byte command out, two 3-byte
// records back as two messages) and fast commands sent back to back, through
// the command controller and as bare socket calls of the same bytes, both
// against a peer thread that answers at once.
#include <sys/socket.h>

#include <string>
#include <vector>

#include "bench/support/Latency.h"
#include "bench/support/LoopbackPeers.h"
#include "bench/support/ResultTable.h"

namespace {

using fei4bench::Bytes;
using fei4bench::Quantity;
using fei4bench::Row;
using fei4bench::Target;

// readRegister(0, 29) on the wire, and the board's answer: an address record
// for register 29, then a value record holding 7.
const Bytes kReadRequest = {0xA6, 0x01, 0x05, 0xB4, 0x10, 0x3A, 0x00, 0x00};
const std::vector<Bytes> kReadAnswer = {{0xEA, 0x00, 0x1D}, {0xEC, 0x00, 0x07}};
// BCReset() on the wire.
const Bytes kFastCommand = {0xA6, 0x01, 0x02, 0xB0, 0x80};

void BM_BareTcpExchange(benchmark::State& state) {
  fei4bench::TcpAnsweringPeer peer(kReadRequest.size(), kReadAnswer);
  fei4bench::Socket client = fei4bench::connectTcp(peer.port());
  std::uint8_t answer[6];
  bool answered = true;
  fei4bench::LatencyRecorder().run(state, [&] {
    fei4bench::sendAll(client.fd(), kReadRequest.data(), kReadRequest.size());
    answered = fei4bench::receiveAll(client.fd(), answer, sizeof answer) && answered;
  });
  if (!answered || answer[5] != 0x07) state.SkipWithError("the register read was not answered");
}
BENCHMARK(BM_BareTcpExchange)->UseManualTime();

void BM_BareSendFastCommand(benchmark::State& state) {
  fei4bench::TcpAnsweringPeer peer(0, {});
  fei4bench::Socket client = fei4bench::connectTcp(peer.port());
  for (auto _ : state) {
    if (::send(client.fd(), kFastCommand.data(), kFastCommand.size(), MSG_NOSIGNAL) < 0) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSendFastCommand);

std::vector<Row> commandLinkRows() { return {}; }

}  // namespace

int main(int argc, char** argv) { return fei4bench::runBenchmarks(argc, argv, commandLinkRows()); }
