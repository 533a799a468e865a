// The data path end to end: full-matrix digital injections on the
// board-emulator program, the records back over a DaqControllerN's command
// link, through the data reader into an occupancy histogram, in hits per
// second; beside a plain socket that receives the same stream from the same
// emulator and does nothing with it. Also the reader alone on the same
// stream held in memory, beside a copy of its bytes, to show what the
// reader costs where the link is not the limit.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/support/Controllers.h"
#include "bench/support/LoopbackPeers.h"
#include "bench/support/ResultTable.h"
#include "data/DataReader.h"
#include "tests/support/ChipCommandBits.h"
#include "tests/support/LoopbackSockets.h"

namespace {

using fei4bench::Quantity;
using fei4bench::Row;
using namespace std::chrono_literals;
using Bits = testsupport::ChipCommandBits;

// Full-matrix injections per read: 25 x 26,880 = 672,000 hits, a quarter of
// a full-chip digital scan (2.7 M hits, about 230 MB on the link).
constexpr int kInjections = 25;
constexpr std::int64_t kHitsPerInjection = 80 * 336;
// The link is quiet this long after the last data header when a read ends;
// the plain socket ends the same way.
constexpr auto kQuiet = 5ms;

// Every DC's shift register all ones, one crossing per trigger, digital
// injection with ToT code 10, run mode: every trigger gives the whole
// matrix as 13,440 records of 173 bytes on the link.
std::vector<unsigned char> setUpMessage() {
  return Bits()
      .writeRegister(22, 0x0300)
      .writeFrontEnd(std::vector<bool>(672, true))
      .writeRegister(2, 0x1000)
      .writeRegister(25, 210u << 8)
      .writeRegister(26, 11u << 3)
      .writeRegister(21, 0x0400)
      .runMode()
      .message();
}
// One injection per message: one reply of 2.3 MB each.
std::vector<unsigned char> injectionMessage() { return Bits().cal().idle(40).lv1().message(); }

class Board : public fei4bench::EmulatorBoard {
 public:
  explicit Board(benchmark::State& state) : EmulatorBoard(state, FEI4_BOARD_EMULATOR_PATH) {}
};

double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Rates per second of wall time, and the reading thread's own work: hits
// per second of its processor time, which a busy machine moves least.
void setRates(benchmark::State& state, std::int64_t hits, std::int64_t bytes, double cpuSeconds) {
  state.counters["hits_per_s"] = benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kIsRate);
  state.counters["bytes_per_s"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
  if (cpuSeconds > 0) state.counters["hits_per_cpu_s"] = static_cast<double>(hits) / cpuSeconds;
}

void BM_ReaderToHistogram(benchmark::State& state) {
  Board board(state);
  if (!board.ready()) return;
  fei4bench::ConnectedControllerN daq(board.tcpPort());
  const std::vector<unsigned char> setUp = setUpMessage(), inject = injectionMessage();
  if (!testsupport::sendAll(daq->mTcpComm.mSocket, setUp)) state.SkipWithError("set-up not sent");
  fei4::CommandLinkSource source(daq->mTcpComm);
  fei4::ReaderOptions options;
  options.quietPeriod = kQuiet;
  fei4::DataReader reader(source, options);
  fei4::PixelHistogram histogram;
  std::int64_t hits = 0, bytes = 0;
  const double cpuAtStart = threadCpuSeconds();
  for (auto _ : state) {
    for (int k = 0; k < kInjections; ++k) testsupport::sendAll(daq->mTcpComm.mSocket, inject);
    const fei4::ReadSummary summary = reader.stream(kInjections, [&histogram](const fei4::DataBlock& block) {
      histogram.fill(block.records, 3 * block.recordCount);
      return true;
    });
    if (!summary.complete() || summary.counts.hits != kInjections * kHitsPerInjection) {
      state.SkipWithError(summary.message.c_str());
      break;
    }
    hits += static_cast<std::int64_t>(summary.counts.hits);
    bytes += static_cast<std::int64_t>(summary.bytes);
  }
  setRates(state, hits, bytes, threadCpuSeconds() - cpuAtStart);
  state.counters["occupancy_1_1"] = static_cast<double>(histogram.occupancy(1, 1));
}
BENCHMARK(BM_ReaderToHistogram)->Name("BM_ReaderToHistogram")->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bytes into a plain buffer: receive until the link has been quiet
// for the same period, after the bytes of all injections came.
void BM_BareTransfer(benchmark::State& state) {
  Board board(state);
  if (!board.ready()) return;
  fei4bench::OwnedFd link = fei4bench::connectTcp(board.tcpPort());
  const std::vector<unsigned char> setUp = setUpMessage(), inject = injectionMessage();
  if (!testsupport::sendAll(link.get(), setUp)) state.SkipWithError("set-up not sent");
  std::vector<unsigned char> buffer(std::size_t{1} << 20);
  // A whole run's bytes but for the data headers' filler, which follows the BCID.
  constexpr std::int64_t kAtLeast = kInjections * (kHitsPerInjection / 2) * (3 + 0xAA);
  std::int64_t hits = 0, bytes = 0;
  const double cpuAtStart = threadCpuSeconds();
  for (auto _ : state) {
    for (int k = 0; k < kInjections; ++k) testsupport::sendAll(link.get(), inject);
    std::int64_t got = 0;
    pollfd watched{link.get(), POLLIN, 0};
    for (;;) {
      const int wait = got >= kAtLeast ? static_cast<int>(kQuiet.count()) : 2000;
      if (::poll(&watched, 1, wait) <= 0) break;
      const ssize_t n = ::recv(link.get(), buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got += n;
    }
    if (got < kAtLeast) {
      state.SkipWithError("the stream fell short");
      break;
    }
    hits += kInjections * kHitsPerInjection;
    bytes += got;
  }
  setRates(state, hits, bytes, threadCpuSeconds() - cpuAtStart);
}
BENCHMARK(BM_BareTransfer)->Name("BM_BareTransfer")->UseRealTime()->Unit(benchmark::kMillisecond);

// The stream of one full-matrix trigger as the board frames it.
std::vector<std::uint8_t> fullMatrixTrigger(int lv1id) {
  std::vector<std::uint8_t> wire;
  auto add = [&wire](std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    wire.insert(wire.end(), {a, b, c});
    wire.insert(wire.end(), c, 0);
  };
  add(0xE9, static_cast<std::uint8_t>(lv1id << 2), 0x2D);
  for (int column = 1; column <= 80; ++column) {
    for (int row = 1; row <= 336; row += 2) {
      add(static_cast<std::uint8_t>(column << 1 | row >> 8), static_cast<std::uint8_t>(row & 0xFF), 0xAA);
    }
  }
  return wire;
}

const std::vector<std::uint8_t>& storedRun() {
  static const std::vector<std::uint8_t> run = [] {
    std::vector<std::uint8_t> all;
    for (int k = 0; k < 4; ++k) {
      const std::vector<std::uint8_t> one = fullMatrixTrigger(k);
      all.insert(all.end(), one.begin(), one.end());
    }
    return all;
  }();
  return run;
}

void BM_ReaderInMemory(benchmark::State& state) {
  const std::vector<std::uint8_t>& run = storedRun();
  fei4::PixelHistogram histogram;
  std::int64_t hits = 0, bytes = 0;
  for (auto _ : state) {
    // The source's own copy of the run is not the reader's work.
    state.PauseTiming();
    fei4::MemorySource source(run, {std::size_t{1} << 20}, false);
    state.ResumeTiming();
    fei4::ReaderOptions options;
    options.quietPeriod = 0ms;
    fei4::DataReader reader(source, options);
    const fei4::ReadSummary summary = reader.stream(4, [&histogram](const fei4::DataBlock& block) {
      histogram.fill(block.records, 3 * block.recordCount);
      return true;
    });
    hits += static_cast<std::int64_t>(summary.counts.hits);
    bytes += static_cast<std::int64_t>(summary.bytes);
  }
  setRates(state, hits, bytes, 0);
}
BENCHMARK(BM_ReaderInMemory)->Name("BM_ReaderInMemory")->Unit(benchmark::kMillisecond);

void BM_CopyInMemory(benchmark::State& state) {
  const std::vector<std::uint8_t>& run = storedRun();
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < run.size(); at += buffer.size()) {
      const std::size_t n = std::min(buffer.size(), run.size() - at);
      std::memcpy(buffer.data(), run.data() + at, n);
      benchmark::DoNotOptimize(buffer.data());
    }
    bytes += static_cast<std::int64_t>(run.size());
  }
  setRates(state, bytes / (3 + 0xAA) * 2, bytes, 0);
}
BENCHMARK(BM_CopyInMemory)->Name("BM_CopyInMemory")->Unit(benchmark::kMillisecond);

std::vector<Row> readerRows() {
  return {
      {"Data reader: emulator -> command link -> occupancy histogram, full-matrix digital injections",
       Quantity::of("BM_ReaderToHistogram", "hits_per_s"), Quantity::of("BM_BareTransfer", "hits_per_s"), 1e6,
       "M hits/s"},
      {"Data reader: same, bytes on the link (framing and filler)", Quantity::of("BM_ReaderToHistogram", "bytes_per_s"),
       Quantity::of("BM_BareTransfer", "bytes_per_s"), 1e6, "MB/s"},
      {"Data reader: same, hits per second of the reading thread's processor time",
       Quantity::of("BM_ReaderToHistogram", "hits_per_cpu_s"), Quantity::of("BM_BareTransfer", "hits_per_cpu_s"), 1e6,
       "M hits/s"},
      {"Data reader in memory (no link) -> histogram, against memcpy of the same bytes, per second of processor time",
       Quantity::of("BM_ReaderInMemory", "bytes_per_s"), Quantity::of("BM_CopyInMemory", "bytes_per_s"), 1e6, "MB/s"},
      {"Data reader in memory, hits per second of processor time", Quantity::of("BM_ReaderInMemory", "hits_per_s"), Quantity{}, 1e6, "M hits/s"},
  };
}

}  // namespace

int main(int argc, char** argv) { return fei4bench::runBenchmarks(argc, argv, readerRows()); }
