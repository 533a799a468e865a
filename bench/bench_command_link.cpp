// The TCP command link: a register read (an 8-byte command out, two records
// back as two messages) and fast commands sent back to back, through
// the command controller and as bare socket calls of the same bytes, both
// against a peer thread that answers at once.
#include <sys/socket.h>

#include <string>
#include <vector>

#include "bench/support/Controllers.h"
#include "bench/support/Latency.h"
#include "bench/support/LoopbackPeers.h"
#include "bench/support/ResultTable.h"
#include "comm/CommunicationMgr.h"

namespace {

using fei4bench::Bytes;
using fei4bench::Quantity;
using fei4bench::Row;
using fei4bench::Target;

// readRegister(0, 29) on the wire, and the board's answer: an address record
// for register 29, then a value record holding 7. A record's third byte is
// also the message's payload length, so each comes with that many payload
// bytes (29 and 7).
const Bytes kReadRequest = {0xA6, 0x01, 0x05, 0xB4, 0x10, 0x3A, 0x00, 0x00};

Bytes recordMessage(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
  Bytes message = {b0, b1, b2};
  message.resize(message.size() + b2, 0);
  return message;
}

const std::vector<Bytes> kReadAnswer = {recordMessage(0xEA, 0x00, 0x1D), recordMessage(0xEC, 0x00, 0x07)};
constexpr std::size_t kReadAnswerSize = 3 + 29 + 3 + 7;
constexpr std::size_t kValueRecordAt = 3 + 29;

// BCReset() on the wire.
const Bytes kFastCommand = {0xA6, 0x01, 0x02, 0xB0, 0x80};

void BM_BareTcpExchange(benchmark::State& state) {
  fei4bench::TcpAnsweringPeer peer(kReadRequest.size(), kReadAnswer);
  fei4bench::OwnedFd client = fei4bench::connectTcp(peer.port());
  std::uint8_t answer[kReadAnswerSize];
  bool answered = true;
  fei4bench::LatencyRecorder().run(state, [&] {
    testsupport::sendAll(client.get(), kReadRequest);
    answered = fei4bench::receiveAll(client.get(), answer, sizeof answer) && answered;
  });
  if (!answered || answer[kValueRecordAt + 2] != 0x07)
    state.SkipWithError("the register read was not answered");
}
BENCHMARK(BM_BareTcpExchange)->UseManualTime();

void BM_BareSendFastCommand(benchmark::State& state) {
  fei4bench::TcpAnsweringPeer peer(0, {});
  fei4bench::OwnedFd client = fei4bench::connectTcp(peer.port());
  for (auto _ : state) {
    if (::send(client.get(), kFastCommand.data(), kFastCommand.size(), MSG_NOSIGNAL) < 0) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSendFastCommand);

// The socket layer alone: the command out and the two records read back
// through one TCP manager, as the command controller uses it.
void BM_ManagerTcpExchange(benchmark::State& state) {
  fei4bench::TcpAnsweringPeer peer(kReadRequest.size(), kReadAnswer);
  CommunicationMgr manager("TCP", 10000);
  manager.setIPAddressPort("127.0.0.1", peer.port());
  if (manager.connect() != 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  A6Message request(kReadRequest[0]);
  request.mCommandID = kReadRequest[1];
  request.setPayload(reinterpret_cast<const char*>(kReadRequest.data()) + A6Message::kHeaderSize,
                     static_cast<int>(kReadRequest.size()) - A6Message::kHeaderSize);
  A6Message reply;
  bool answered = true;
  fei4bench::LatencyRecorder().run(state, [&] {
    manager.write(request);
    answered = manager.read(reply) == 0 && manager.read(reply) == 0 && answered;
  });
  if (!answered || reply.mType != 0xEC || reply.mPayloadSize != 0x07) {
    state.SkipWithError("the register read was not answered");
  }
}
BENCHMARK(BM_ManagerTcpExchange)->UseManualTime();

void BM_ControllerNReadRegister(benchmark::State& state) {
  fei4bench::TcpAnsweringPeer peer(kReadRequest.size(), kReadAnswer);
  fei4bench::ConnectedControllerN daq(peer.port());
  if (!daq.connected()) {
    state.SkipWithError("cannot connect");
    return;
  }
  bool allSeven = true;
  fei4bench::LatencyRecorder().run(state, [&] { allSeven = daq->readRegister(0, 29) == 7 && allSeven; });
  if (!allSeven) state.SkipWithError("a register read did not return 7");
}
BENCHMARK(BM_ControllerNReadRegister)->UseManualTime();

void BM_ControllerNFastCommand(benchmark::State& state) {
  fei4bench::TcpAnsweringPeer peer(0, {});
  fei4bench::ConnectedControllerN daq(peer.port());
  if (!daq.connected()) {
    state.SkipWithError("cannot connect");
    return;
  }
  for (auto _ : state) daq->BCReset();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ControllerNFastCommand);

std::vector<Row> commandLinkRows() {
  return {
      {"DaqControllerN::readRegister round trip, median",
       Quantity::of("BM_ControllerNReadRegister", "p50_us"), Quantity::of("BM_BareTcpExchange", "p50_us"),
       1.0, "us", Target::RatioAtMost, 1.3},
      {"DaqControllerN::readRegister 99th percentile against its median",
       Quantity::of("BM_ControllerNReadRegister", "p99_us"),
       Quantity::of("BM_ControllerNReadRegister", "p50_us"), 1.0, "us", Target::RatioAtMost, 3.0},
      {"Bare TCP exchange 99th percentile against its median (the machine's own tail)",
       Quantity::of("BM_BareTcpExchange", "p99_us"), Quantity::of("BM_BareTcpExchange", "p50_us"), 1.0, "us"},
      {"DaqControllerN::BCReset back to back", Quantity::of("BM_ControllerNFastCommand", "items_per_second"),
       Quantity::of("BM_BareSendFastCommand", "items_per_second"), 1e6, "M commands/s"},
      {"CommunicationMgr TCP write + two reads of a register read, median",
       Quantity::of("BM_ManagerTcpExchange", "p50_us"), Quantity::of("BM_BareTcpExchange", "p50_us"), 1.0,
       "us"},
  };
}

}  // namespace

int main(int argc, char** argv) { return fei4bench::runBenchmarks(argc, argv, commandLinkRows()); }
