// The data path end to end on the receiving core: bytes from a socket
// through the data reader (framing), the batch decoder (hits and events) and
// an occupancy histogram filled from the hits, against a bare receive of the
// same bytes from the same kind of socket in the same run. A writer thread
// sends the stream as fast as the socket takes it and closes; the read ends
// when the link closes. Two streams of the shuffled record mix: the board's
// dense messages (85 records each) and today's format (each record the
// header of a message with as many filler bytes as its third byte says).
//
// Rates are given by wall time and by the receiving thread's own processor
// time (`*_per_cpu_second`), which the writer and the neighbours' jobs on a
// shared machine do not move.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/support/RecordStreams.h"
#include "bench/support/ResultTable.h"
#include "comm/FileDescriptor.h"
#include "data/DataReader.h"

namespace {

using fei4bench::Quantity;
using fei4bench::Row;

constexpr std::size_t kDenseRecords = std::size_t{4} << 20;   // 12.6 MB of dense messages
constexpr std::size_t kTodayRecords = std::size_t{1} << 18;   // 34 MB of today's messages
constexpr std::size_t kReceiveBytes = std::size_t{1} << 20;

std::vector<std::uint8_t> denseWire(std::size_t records) {
  const std::vector<std::uint8_t> stream = fei4bench::shuffledRecordMix(records);
  std::vector<std::uint8_t> wire;
  for (std::size_t at = 0; at < stream.size(); at += 3 * fei4::dense::kMaxRecords) {
    const std::size_t length = std::min(3 * fei4::dense::kMaxRecords, stream.size() - at);
    wire.insert(wire.end(), {fei4::dense::kMessageType, 0, static_cast<std::uint8_t>(length)});
    wire.insert(wire.end(), stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + length));
  }
  return wire;
}

std::vector<std::uint8_t> todayWire(std::size_t records) {
  const std::vector<std::uint8_t> stream = fei4bench::shuffledRecordMix(records);
  std::vector<std::uint8_t> wire;
  for (std::size_t at = 0; at < stream.size(); at += 3) {
    wire.insert(wire.end(), stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + 3));
    wire.insert(wire.end(), stream[at + 2], 0);
  }
  return wire;
}

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// A connected pair of stream sockets and a writer thread that sends `wire`
// into one end and then closes it.
class Feed {
 public:
  explicit Feed(const std::vector<std::uint8_t>& wire) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) throw std::runtime_error("socketpair failed");
    mReceiver = FileDescriptor(ends[0]);
    FileDescriptor sender(ends[1]);
    mWriter = std::thread([&wire, sender = std::move(sender)]() mutable {
      std::size_t sent = 0;
      while (sent < wire.size()) {
        const ssize_t n = ::send(sender.get(), wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      sender = FileDescriptor();  // the read ends at the close
    });
  }
  ~Feed() { mWriter.join(); }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;
  int fd() const { return mReceiver.get(); }

 private:
  FileDescriptor mReceiver;
  std::thread mWriter;
};

// The receiving end as the reader's byte source.
class SocketSource final : public fei4::ByteSource {
 public:
  explicit SocketSource(int fd) : mFd(fd) {}
  long receive(std::uint8_t* into, std::size_t room, std::chrono::milliseconds wait) override {
    pollfd watched{mFd, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(wait.count())) <= 0) return 0;
    const ssize_t got = ::recv(mFd, into, room, 0);
    return got > 0 ? static_cast<long>(got) : got == 0 ? kClosed : kFailed;
  }
  void putBack(const std::uint8_t*, std::size_t) override {}  // every read here runs to the close

 private:
  int mFd;
};

void setRates(benchmark::State& state, std::size_t records, std::size_t bytes, double cpu) {
  const double runs = static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * static_cast<std::int64_t>(records)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * static_cast<std::int64_t>(bytes)));
  state.counters["records_per_cpu_second"] = runs * static_cast<double>(records) / cpu;
  state.counters["bytes_per_cpu_second"] = runs * static_cast<double>(bytes) / cpu;
}

void readerToHistogram(benchmark::State& state, const std::vector<std::uint8_t>& wire, std::size_t records) {
  std::vector<std::uint32_t> occupancy(128 * 512);
  std::uint64_t hits = 0;
  double cpu = 0;
  for (auto _ : state) {
    Feed feed(wire);
    SocketSource source(feed.fd());
    fei4::ReaderOptions options;
    options.receiveBytes = kReceiveBytes;
    fei4::DataReader reader(source, options);
    const double start = threadSeconds();
    const fei4::ReadSummary summary = reader.stream(UINT64_MAX, [&](const fei4::DataBlock& block) {
      const fei4::HitBatch& batch = block.batch;
      for (std::size_t i = 0; i < batch.hitCount; ++i) {
        ++occupancy[(batch.hits[i].column & 0x7Fu) * 512u + (batch.hits[i].row & 0x1FFu)];
      }
      hits += batch.hitCount;
      return true;
    });
    cpu += threadSeconds() - start;
    if (summary.counts.of(fei4::RecordKind::Hit) + summary.dataHeaders == 0) state.SkipWithError("nothing read");
  }
  setRates(state, records, wire.size(), cpu);
  state.counters["hits_per_record"] = static_cast<double>(hits) / static_cast<double>(state.iterations()) /
                                      static_cast<double>(records);
}

void bareReceive(benchmark::State& state, const std::vector<std::uint8_t>& wire, std::size_t records) {
  std::vector<std::uint8_t> buffer(kReceiveBytes);
  double cpu = 0;
  for (auto _ : state) {
    Feed feed(wire);
    const double start = threadSeconds();
    std::size_t got = 0;
    for (;;) {
      const ssize_t n = ::recv(feed.fd(), buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    cpu += threadSeconds() - start;
    if (got != wire.size()) state.SkipWithError("short stream");
  }
  setRates(state, records, wire.size(), cpu);
}

const std::vector<std::uint8_t>& dense() {
  static const std::vector<std::uint8_t> wire = denseWire(kDenseRecords);
  return wire;
}
const std::vector<std::uint8_t>& today() {
  static const std::vector<std::uint8_t> wire = todayWire(kTodayRecords);
  return wire;
}

void BM_DenseReaderToHistogram(benchmark::State& state) { readerToHistogram(state, dense(), kDenseRecords); }
BENCHMARK(BM_DenseReaderToHistogram)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_DenseBareReceive(benchmark::State& state) { bareReceive(state, dense(), kDenseRecords); }
BENCHMARK(BM_DenseBareReceive)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_TodayReaderToHistogram(benchmark::State& state) { readerToHistogram(state, today(), kTodayRecords); }
BENCHMARK(BM_TodayReaderToHistogram)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_TodayBareReceive(benchmark::State& state) { bareReceive(state, today(), kTodayRecords); }
BENCHMARK(BM_TodayBareReceive)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<Row> endToEndRows() {
  return {
      {"Dense messages from a socket through reader, decoder and histogram, against a bare receive (wall)",
       Quantity::of("BM_DenseReaderToHistogram", "items_per_second"),
       Quantity::of("BM_DenseBareReceive", "items_per_second"), 1e6, "M records/s"},
      {"The same, by the receiving thread's processor time",
       Quantity::of("BM_DenseReaderToHistogram", "records_per_cpu_second"),
       Quantity::of("BM_DenseBareReceive", "records_per_cpu_second"), 1e6, "M records/s"},
      {"Today's messages (filler) from a socket through reader, decoder and histogram, against a bare receive (wall)",
       Quantity::of("BM_TodayReaderToHistogram", "items_per_second"),
       Quantity::of("BM_TodayBareReceive", "items_per_second"), 1e6, "M records/s"},
      {"The same, by the receiving thread's processor time",
       Quantity::of("BM_TodayReaderToHistogram", "records_per_cpu_second"),
       Quantity::of("BM_TodayBareReceive", "records_per_cpu_second"), 1e6, "M records/s"},
  };
}

}  // namespace

int main(int argc, char** argv) { return fei4bench::runBenchmarks(argc, argv, endToEndRows()); }
