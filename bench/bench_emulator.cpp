// The controllers and programs against the board emulator: a full
// enableDout through each controller and a register read, beside bare
// sockets sending the same bytes to the same emulator; the peak resident
// size of a whole tollan and merrow run. The programs talk to the board's
// fixed ports 24 and 4660, so this program moves itself into a private
// network namespace first (only loopback, nothing else reached).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/support/Controllers.h"
#include "bench/support/Latency.h"
#include "bench/support/LoopbackPeers.h"
#include "bench/support/ResultTable.h"
#include "chip/StartupSequence.h"
#include "comm/ShortPause.h"
#include "daq/FEI4Command.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/Process.h"

namespace {

using fei4bench::Quantity;
using fei4bench::Row;
using fei4bench::Target;

std::string gNoNamespace;  // why the private network namespace could not be had

using fei4bench::Bytes;

// The emulator on free ports, quiet but for problems with the input.
class Board : public fei4bench::EmulatorBoard {
 public:
  explicit Board(benchmark::State& state) : EmulatorBoard(state, FEI4_BOARD_EMULATOR_PATH) {}
};

// A slow command to chip 0 as the command controller sends it.
Bytes slowCommandMessage(int code, int address, unsigned short value) {
  Bytes message(3 + kSlowCommandBytes);
  message[0] = 0xA6;
  message[1] = 0x01;
  message[2] = kSlowCommandBytes;
  bitset2chararray(reinterpret_cast<char*>(message.data() + 3), slowCommandWord(code, 0, address, value));
  return message;
}

// The emulator's answer to a read of register 29 while it holds 0: the
// address record EA 00 1D with its 29 payload bytes, then the value record
// EC 00 00 without payload.
constexpr std::size_t kRegister29AnswerSize = 3 + 29 + 3;

void BM_EmulatorEnableDoutN(benchmark::State& state) {
  Board board(state);
  if (!board.ready()) return;
  fei4bench::ConnectedControllerN daq(board.tcpPort());
  for (auto _ : state) daq->enableDout(0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmulatorEnableDoutN);

void BM_EmulatorBareEnableDoutN(benchmark::State& state) {
  Board board(state);
  if (!board.ready()) return;
  fei4bench::OwnedFd link = fei4bench::connectTcp(board.tcpPort());
  const Bytes first = slowCommandMessage(kWriteRegister, 20, 0x2641);
  const Bytes second = slowCommandMessage(kWriteRegister, 1, 0);
  for (auto _ : state) {
    testsupport::sendAll(link.get(), first);
    testsupport::sendAll(link.get(), second);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmulatorBareEnableDoutN);

void BM_EmulatorEnableDoutH(benchmark::State& state) {
  Board board(state);
  if (!board.ready()) return;
  fei4bench::ConnectedControllerH daq(board.tcpPort(), board.udpPort());
  for (auto _ : state) daq->enableDout(0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmulatorEnableDoutH);

// The register writes of enableDout(0) as datagrams, each acknowledged
// before the next goes out, between two plain sockets. Argument: a pause in
// microseconds before each request (0, or the socket manager's 2).
void BM_EmulatorBareEnableDoutH(benchmark::State& state) {
  const auto pause = static_cast<unsigned int>(state.range(0));
  Board board(state);
  if (!board.ready()) return;
  std::vector<Bytes> requests;
  for (const fei4::RegisterValue& r : fei4::kStartupImage) {
    requests.push_back({0xFF, 0x80, 0x0C, 0x05, 0x00, 0x00, 0x00, 0x0C, 0x00,
                        static_cast<std::uint8_t>(r.address), static_cast<std::uint8_t>(r.value >> 8),
                        static_cast<std::uint8_t>(r.value & 0xFF), 0x01});
  }
  fei4bench::OwnedFd link = fei4bench::udpSocket();
  const sockaddr_in board_address = testsupport::loopbackAddress(board.udpPort());
  std::uint8_t reply[1024];
  bool acknowledged = true;
  for (auto _ : state) {
    for (const Bytes& request : requests) {
      if (pause > 0) shortPause(pause);
      ::sendto(link.get(), request.data(), request.size(), 0,
               reinterpret_cast<const sockaddr*>(&board_address), sizeof board_address);
      acknowledged = ::recv(link.get(), reply, sizeof reply, 0) >= 2 && reply[1] == 0x88 && acknowledged;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (!acknowledged) state.SkipWithError("a write was not acknowledged");
}
BENCHMARK(BM_EmulatorBareEnableDoutH)->Arg(0)->Arg(2);

void BM_EmulatorReadRegisterN(benchmark::State& state) {
  Board board(state);
  if (!board.ready()) return;
  fei4bench::ConnectedControllerN daq(board.tcpPort());
  bool allZero = true;
  fei4bench::LatencyRecorder().run(state, [&] { allZero = daq->readRegister(0, 29) == 0 && allZero; });
  if (!allZero) state.SkipWithError("register 29 did not read 0");
}
BENCHMARK(BM_EmulatorReadRegisterN)->UseManualTime();

void BM_EmulatorBareReadRegisterN(benchmark::State& state) {
  Board board(state);
  if (!board.ready()) return;
  fei4bench::OwnedFd link = fei4bench::connectTcp(board.tcpPort());
  const Bytes request = slowCommandMessage(kReadRegister, 29, 0);
  std::uint8_t answer[kRegister29AnswerSize];
  bool answered = true;
  fei4bench::LatencyRecorder().run(state, [&] {
    testsupport::sendAll(link.get(), request);
    answered = fei4bench::receiveAll(link.get(), answer, sizeof answer) && answered;
  });
  if (!answered) state.SkipWithError("the register read was not answered");
}
BENCHMARK(BM_EmulatorBareReadRegisterN)->UseManualTime();

// One whole run of a start program against an emulator on the board's
// ports; the peak resident size over the runs.
void BM_ProgramPeakRss(benchmark::State& state, const char* program) {
  if (!gNoNamespace.empty()) {
    state.SkipWithError(gNoNamespace.c_str());
    return;
  }
  testsupport::EmulatorProcess board(FEI4_BOARD_EMULATOR_PATH, {"-q"});
  if (!board.listening()) {
    state.SkipWithError("the board emulator did not start");
    return;
  }
  long peakKiB = 0;
  bool allSucceeded = true;
  for (auto _ : state) {
    const testsupport::ProcessResult run = testsupport::runProcess(program, {}, std::chrono::seconds(30));
    allSucceeded = allSucceeded && run.exited && run.exitStatus == 0;
    peakKiB = std::max(peakKiB, run.peakRssKiB);
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peakKiB) / 1024.0;
  if (!allSucceeded) state.SkipWithError("the program did not end with status 0");
}
BENCHMARK_CAPTURE(BM_ProgramPeakRss, tollan, FEI4_TOLLAN_PATH)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProgramPeakRss, merrow, FEI4_MERROW_PATH)->Iterations(3)->Unit(benchmark::kMillisecond);

std::vector<Row> emulatorRows() {
  return {
      {"DaqControllerH::enableDout (31 acknowledged writes) against the emulator",
       Quantity::of("BM_EmulatorEnableDoutH", "items_per_second"),
       Quantity::of("BM_EmulatorBareEnableDoutH/0", "items_per_second"), 1e3, "k configurations/s"},
      {"DaqControllerH::enableDout against bare writes with the same 2 us pauses",
       Quantity::of("BM_EmulatorEnableDoutH", "items_per_second"),
       Quantity::of("BM_EmulatorBareEnableDoutH/2", "items_per_second"), 1e3, "k configurations/s"},
      {"DaqControllerN::enableDout against the emulator",
       Quantity::of("BM_EmulatorEnableDoutN", "items_per_second"),
       Quantity::of("BM_EmulatorBareEnableDoutN", "items_per_second"), 1e3, "k configurations/s"},
      {"DaqControllerN::readRegister against the emulator, median",
       Quantity::of("BM_EmulatorReadRegisterN", "p50_us"),
       Quantity::of("BM_EmulatorBareReadRegisterN", "p50_us"), 1.0, "us", Target::RatioAtMost, 1.3},
      {"DaqControllerN::readRegister against the emulator, 99th percentile against median",
       Quantity::of("BM_EmulatorReadRegisterN", "p99_us"), Quantity::of("BM_EmulatorReadRegisterN", "p50_us"),
       1.0, "us", Target::RatioAtMost, 3.0},
      {"Bare exchange with the emulator, 99th percentile against median (the machine's own tail)",
       Quantity::of("BM_EmulatorBareReadRegisterN", "p99_us"),
       Quantity::of("BM_EmulatorBareReadRegisterN", "p50_us"), 1.0, "us"},
      {"Peak RSS of a tollan run against the emulator",
       Quantity::of("BM_ProgramPeakRss/tollan", "peak_rss_MiB"),
       {},
       1.0,
       "MiB"},
      {"Peak RSS of a merrow run against the emulator",
       Quantity::of("BM_ProgramPeakRss/merrow", "peak_rss_MiB"),
       {},
       1.0,
       "MiB"},
  };
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: the namespace is the whole process's.
  if (!testsupport::enterPrivateNetworkNamespace(&gNoNamespace) && gNoNamespace.empty()) {
    gNoNamespace = "no private network namespace";
  }
  return fei4bench::runBenchmarks(argc, argv, emulatorRows());
}
