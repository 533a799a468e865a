// Data taking's host chain on a recorded-like stream of four chips: the
// event builder, the clusterer and the histograms, then the same with the
// run file written (raw records, hits, events, clusters, flushed once a
// second), and the raw records alone into the file. Against one chip's link
// (160 Mb/s with 8b10b: 5.33 M records/s) and four chips' links.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/ResultTable.h"
#include "tests/support/Process.h"
#include "data/Clusterer.h"
#include "data/EventBuilder.h"
#include "data/RunHistograms.h"
#include "run/RunFile.h"
#include "run/SyntheticRun.h"

namespace {

using fei4bench::Quantity;
using fei4bench::Row;
using fei4bench::Target;

constexpr int kChips = 4;
constexpr std::size_t kRecordsPerMessage = 85;
// Particles per trigger and chip: with 16 headers per trigger about a
// quarter of the records are hits, as in a source run with a wide window.
constexpr double kParticlesPerTrigger = 4.0;
constexpr int kTriggersPerChip = 20000;
constexpr std::size_t kMessagesPerBlock = 64;  // messages between two trips through clusterer and histograms

struct Message {
  int channel;
  std::size_t offset;  // into Stream::bytes
  std::size_t records;
};

struct Stream {
  std::vector<std::uint8_t> bytes;
  std::vector<Message> messages;
  std::size_t records = 0;
};

// The four chips' answers to the same triggers, cut into the board's dense
// messages, chip after chip for each trigger.
const Stream& stream() {
  static const Stream s = [] {
    Stream out;
    std::vector<fei4::SyntheticChip> chips;
    for (int c = 0; c < kChips; ++c) chips.emplace_back(100u + static_cast<std::uint32_t>(c), 16, kParticlesPerTrigger);
    std::vector<std::uint8_t> records;
    for (int t = 0; t < kTriggersPerChip; ++t) {
      for (int c = 0; c < kChips; ++c) {
        records.clear();
        chips[static_cast<std::size_t>(c)].trigger(records);
        for (std::size_t at = 0; at < records.size(); at += 3 * kRecordsPerMessage) {
          const std::size_t count = std::min(kRecordsPerMessage, (records.size() - at) / 3);
          out.messages.push_back(Message{c, out.bytes.size(), count});
          out.bytes.insert(out.bytes.end(), records.begin() + static_cast<std::ptrdiff_t>(at),
                           records.begin() + static_cast<std::ptrdiff_t>(at + 3 * count));
          out.records += count;
        }
      }
    }
    return out;
  }();
  return s;
}

std::string scratchFile() {
  return "/tmp/fei4-bench-run-" + std::to_string(::getpid()) + ".h5";
}

long long fileBytes(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
}

// One pass over the stream; with a file, everything goes into it as well.
void runChain(const Stream& s, fei4::RunFile* file) {
  fei4::EventBuilder builder;
  fei4::Clusterer clusterer;
  fei4::RunHistograms histograms;
  std::vector<fei4::Cluster> clusters;
  auto takeEvents = [&] {
    clusters.clear();
    clusterer.cluster(builder.output(), clusters);
    // The file fills its own histograms.
    if (file != nullptr) file->appendEvents(builder.output(), clusters);
    else histograms.fill(builder.output(), clusters);
    builder.clearOutput();
  };
  for (std::size_t m = 0; m < s.messages.size(); ++m) {
    const Message& message = s.messages[m];
    const std::uint8_t* bytes = s.bytes.data() + message.offset;
    if (file != nullptr) file->appendRaw(fei4::RawRecords{message.channel, m, 0, bytes, message.records});
    builder.add(message.channel, bytes, 3 * message.records);
    if (m % kMessagesPerBlock == kMessagesPerBlock - 1) takeEvents();
  }
  builder.finish();
  takeEvents();
  benchmark::DoNotOptimize(histograms.occupancy().data());
}

std::unique_ptr<fei4::RunFile> openFile(const std::string& path, int deflateLevel) {
  std::remove(path.c_str());
  fei4::RunStart start;
  start.runNumber = 1;
  fei4::RunFileOptions options;
  options.deflateLevel = deflateLevel;
  std::string error;
  auto file = fei4::RunFile::create(path, start, options, error);
  if (!file) std::fprintf(stderr, "bench_run_chain: %s\n", error.c_str());
  return file;
}

void setCounters(benchmark::State& state, const Stream& s, long long bytes) {
  const double records = static_cast<double>(s.records) * static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(records));
  state.counters["cpu_ns_per_record"] =
      benchmark::Counter(records * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (bytes > 0) state.counters["file_MB_per_M_records"] = static_cast<double>(bytes) / static_cast<double>(s.records);
}

void BM_Chain(benchmark::State& state) {
  const Stream& s = stream();
  for (auto _ : state) runChain(s, nullptr);
  setCounters(state, s, 0);
}
BENCHMARK(BM_Chain)->Unit(benchmark::kMillisecond);

// The argument is the deflate level of the file's tables.
void BM_ChainWithFile(benchmark::State& state) {
  const Stream& s = stream();
  const std::string path = scratchFile();
  long long bytes = 0;
  for (auto _ : state) {
    auto file = openFile(path, static_cast<int>(state.range(0)));
    if (!file) {
      state.SkipWithError("cannot create the run file");
      return;
    }
    runChain(s, file.get());
    file->close("completed");
    bytes = fileBytes(path);
  }
  std::remove(path.c_str());
  setCounters(state, s, bytes);
}
BENCHMARK(BM_ChainWithFile)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_RawRecordsIntoFile(benchmark::State& state) {
  const Stream& s = stream();
  const std::string path = scratchFile();
  long long bytes = 0;
  for (auto _ : state) {
    auto file = openFile(path, 1);
    if (!file) {
      state.SkipWithError("cannot create the run file");
      return;
    }
    for (std::size_t m = 0; m < s.messages.size(); ++m) {
      const Message& message = s.messages[m];
      file->appendRaw(fei4::RawRecords{message.channel, m, 0, s.bytes.data() + message.offset, message.records});
    }
    file->close("completed");
    bytes = fileBytes(path);
  }
  std::remove(path.c_str());
  setCounters(state, s, bytes);
}
BENCHMARK(BM_RawRecordsIntoFile)->Unit(benchmark::kMillisecond);

#if defined(FEI4_RUN_DEMO_PATH)
// The smoke run makes the runs this many times shorter (FEI4_RUN_BENCH_SHORTEN).
long shortenedBy() {
  const char* value = std::getenv("FEI4_RUN_BENCH_SHORTEN");
  const long by = value != nullptr ? std::atol(value) : 1;
  return by >= 1 ? by : 1;
}

// Memory over a run's length: the synthetic run program's peak resident size
// for runs of the argument's triggers per chip (four chips, four particles
// per trigger, the file written and flushed as it goes). Flat memory shows
// as the same peak for a run ten times as long.
void BM_RunPeakMemory(benchmark::State& state) {
  const std::string path = scratchFile();
  long peakKiB = 0;
  bool allSucceeded = true;
  for (auto _ : state) {
    std::remove(path.c_str());
    const testsupport::ProcessResult run = testsupport::runProcess(
        FEI4_RUN_DEMO_PATH,
        {path, "--chips", "4", "--particles", "4", "--triggers", std::to_string(state.range(0) / shortenedBy()),
         "--flush-ms", "1000"},
        std::chrono::seconds(600));
    allSucceeded = allSucceeded && run.exited && run.exitStatus == 0;
    peakKiB = std::max(peakKiB, run.peakRssKiB);
  }
  std::remove(path.c_str());
  state.counters["peak_rss_MiB"] = static_cast<double>(peakKiB) / 1024.0;
  if (!allSucceeded) state.SkipWithError("the run program did not end with status 0");
}
BENCHMARK(BM_RunPeakMemory)->Arg(20000)->Arg(200000)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

std::vector<Row> chainRows() {
  const Quantity oneLink = Quantity::fixed(5.33e6, "one chip's link");
  const Quantity fourLinks = Quantity::fixed(4 * 5.33e6, "four chips' links");
  const Quantity deflated = Quantity::of("BM_ChainWithFile/1", "items_per_second");
  const Quantity plain = Quantity::of("BM_ChainWithFile/0", "items_per_second");
  return {
      {"Run chain (event builder, clusterer, histograms), four chips, against one link",
       Quantity::of("BM_Chain", "items_per_second"), oneLink, 1e6, "M records/s", Target::RatioAtLeast, 1.0},
      {"Run chain with the run file written (deflate 1), against one link", deflated, oneLink, 1e6, "M records/s"},
      {"Run chain with the run file written (deflate 1), against four links", deflated, fourLinks, 1e6,
       "M records/s"},
      {"Run chain with the run file written uncompressed, against one link", plain, oneLink, 1e6, "M records/s"},
      {"Raw records alone into the run file (deflate 1), against one link",
       Quantity::of("BM_RawRecordsIntoFile", "items_per_second"), oneLink, 1e6, "M records/s"},
      {"Processor time per record, run chain with the file (deflate 1)",
       Quantity::of("BM_ChainWithFile/1", "cpu_ns_per_record"), {}, 1.0, "ns"},
      {"Processor time per record, run chain with the file uncompressed",
       Quantity::of("BM_ChainWithFile/0", "cpu_ns_per_record"), {}, 1.0, "ns"},
      {"Processor time per record, run chain without the file", Quantity::of("BM_Chain", "cpu_ns_per_record"), {},
       1.0, "ns"},
      {"Run file size per million records (deflate 1)", Quantity::of("BM_ChainWithFile/1", "file_MB_per_M_records"),
       {}, 1.0, "MB"},
      {"Run file size per million records (uncompressed)",
       Quantity::of("BM_ChainWithFile/0", "file_MB_per_M_records"), {}, 1.0, "MB"},
      {"Peak memory of a run ten times as long (about 18 M records against 1.8 M)",
       Quantity::of("BM_RunPeakMemory/200000", "peak_rss_MiB"), Quantity::of("BM_RunPeakMemory/20000", "peak_rss_MiB"),
       1.0, "MiB", Target::RatioAtMost, 1.1},
  };
}

}  // namespace

int main(int argc, char** argv) { return fei4bench::runBenchmarks(argc, argv, chainRows()); }
