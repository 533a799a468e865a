// The batch record decoder's data path (records in; hits, events and counts
// out) on the shuffled record mix, beside memcpy of the same bytes, the
// machine's limit for touching them once. Also the pixel histogram, the rows
// for analysis, and a memcpy of as many bytes as the hits take, which is
// what writing the hits costs at least.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/support/RecordStreams.h"
#include "bench/support/ResultTable.h"
#include "data/DenseDecoder.h"
#include "data/PlacedBuffer.h"
#include "data/RecordBatch.h"

namespace {

using fei4bench::Quantity;
using fei4bench::Row;
using fei4bench::Target;

// 64 Ki records: 192 KiB in, about 0.9 MiB of hits out; both stay in the
// core's second-level cache, as a read-out loop's reused buffers do.
constexpr std::size_t kRecords = 1 << 16;

const std::vector<std::uint8_t>& records() {
  static const std::vector<std::uint8_t> stream = fei4bench::shuffledRecordMix(kRecords);
  return stream;
}

void setRate(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRecords));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(3 * kRecords));
}

void BM_MemcpyRecords(benchmark::State& state) {
  const std::vector<std::uint8_t>& in = records();
  std::vector<std::uint8_t> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::ClobberMemory();
  }
  setRate(state);
}
BENCHMARK(BM_MemcpyRecords);

void decodeHits(benchmark::State& state, fei4::DecodePath path) {
  // The records where the data reader keeps them: placed as its own buffer.
  const std::vector<std::uint8_t>& stream = records();
  fei4::PlacedBuffer<std::uint8_t> in(fei4::kStaggerRecords);
  in.reserve(stream.size());
  std::copy(stream.begin(), stream.end(), in.data());
  fei4::HitBuffers buffers;
  fei4::HitDecoder decoder(path);
  std::size_t hits = 0;
  for (auto _ : state) {
    fei4::HitBatch& batch = buffers.prepare(stream.size());
    decoder.decode(in.data(), stream.size(), batch);
    hits = batch.hitCount;
    benchmark::ClobberMemory();
  }
  setRate(state);
  state.counters["hits_per_record"] = static_cast<double>(hits) / kRecords;
}

void BM_HitsVector(benchmark::State& state) {
  decodeHits(state, fei4::DecodePath::Vector);
  state.SetLabel(fei4::vectorTargetName());
}
BENCHMARK(BM_HitsVector);

void BM_HitsScalar(benchmark::State& state) { decodeHits(state, fei4::DecodePath::Scalar); }
BENCHMARK(BM_HitsScalar);

// The same records as the board's dense messages of 85 records, on one
// channel or dealt round the eight channels: gathered per channel and
// decoded per channel (data/DenseDecoder.h).
void decodeDense(benchmark::State& state, fei4::DecodePath path, std::size_t channels) {
  const std::vector<std::uint8_t>& stream = records();
  std::vector<std::uint8_t> wire;
  for (std::size_t at = 0, message = 0; at < stream.size(); at += 3 * fei4::dense::kMaxRecords, ++message) {
    const std::size_t length = std::min(3 * fei4::dense::kMaxRecords, stream.size() - at);
    wire.insert(wire.end(), {fei4::dense::kMessageType, static_cast<std::uint8_t>(message % channels),
                             static_cast<std::uint8_t>(length)});
    wire.insert(wire.end(), stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + length));
  }
  fei4::PlacedBuffer<std::uint8_t> in(fei4::kStaggerReceived);
  in.reserve(wire.size());
  std::copy(wire.begin(), wire.end(), in.data());
  fei4::DenseDecoder decoder(path);
  std::size_t hits = 0;
  for (auto _ : state) {
    decoder.decode(in.data(), wire.size());
    hits = 0;
    for (std::size_t c = 0; c < channels; ++c) hits += decoder.batch(c).hitCount;
    benchmark::ClobberMemory();
  }
  setRate(state);
  state.counters["hits_per_record"] = static_cast<double>(hits) / kRecords;
}

void BM_DenseVector(benchmark::State& state) { decodeDense(state, fei4::DecodePath::Vector, 1); }
BENCHMARK(BM_DenseVector);
void BM_DenseVectorEightChannels(benchmark::State& state) { decodeDense(state, fei4::DecodePath::Vector, 8); }
BENCHMARK(BM_DenseVectorEightChannels);
void BM_DenseScalar(benchmark::State& state) { decodeDense(state, fei4::DecodePath::Scalar, 1); }
BENCHMARK(BM_DenseScalar);

// The stores alone: as many bytes as the hits of the stream take, copied.
void BM_MemcpyHitBytes(benchmark::State& state) {
  const std::vector<std::uint8_t>& in = records();
  fei4::HitBuffers buffers;
  fei4::HitDecoder decoder;
  fei4::HitBatch& batch = buffers.prepare(in.size());
  decoder.decode(in.data(), in.size(), batch);
  const std::size_t size = batch.hitCount * sizeof(fei4::Hit);
  std::vector<std::uint8_t> from(size, 1), to(size);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::ClobberMemory();
  }
  setRate(state);
}
BENCHMARK(BM_MemcpyHitBytes);

void BM_PixelHistogram(benchmark::State& state) {
  const std::vector<std::uint8_t>& in = records();
  fei4::PixelHistogram histogram;
  for (auto _ : state) {
    histogram.fill(in.data(), in.size());
    benchmark::ClobberMemory();
  }
  setRate(state);
}
BENCHMARK(BM_PixelHistogram);

void BM_Rows(benchmark::State& state) {
  const std::vector<std::uint8_t>& in = records();
  std::vector<fei4::DecodedRecord> rows(kRecords);
  for (auto _ : state) {
    fei4::decodeRows(in.data(), in.size(), rows.data());
    benchmark::ClobberMemory();
  }
  setRate(state);
}
BENCHMARK(BM_Rows);

// The rows of 10 million records (30 MB in, 240 MB out, far beyond the
// caches): the size bench/bench_python_decode.py decodes through Python.
void BM_RowsTenMillion(benchmark::State& state) {
  constexpr std::size_t kMany = 10'000'000;
  static const std::vector<std::uint8_t> in = fei4bench::shuffledRecordMix(kMany);
  std::vector<fei4::DecodedRecord> rows(kMany);
  for (auto _ : state) {
    fei4::decodeRows(in.data(), in.size(), rows.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kMany));
}
BENCHMARK(BM_RowsTenMillion)->Unit(benchmark::kMillisecond);

std::vector<Row> batchRows() {
  const Quantity vector = Quantity::of("BM_HitsVector", "items_per_second");
  const Quantity memcpyRecords = Quantity::of("BM_MemcpyRecords", "items_per_second");
  return {
      {"Batch data path (hits, events, counts), vector units, shuffled mix", vector,
       Quantity::fixed(2.4e9, "target"), 1e6, "M records/s", Target::RatioAtLeast, 1.0},
      {"Dense messages (85 records, one channel) to hits, vector units", Quantity::of("BM_DenseVector", "items_per_second"),
       Quantity::fixed(2.4e9, "target"), 1e6, "M records/s", Target::RatioAtLeast, 1.0},
      {"Dense messages dealt round eight channels to hits, vector units",
       Quantity::of("BM_DenseVectorEightChannels", "items_per_second"), vector, 1e6, "M records/s"},
      {"Dense messages to hits, portable path, against the vector units",
       Quantity::of("BM_DenseScalar", "items_per_second"), Quantity::of("BM_DenseVector", "items_per_second"), 1e6,
       "M records/s"},
      {"Batch data path, vector units, against memcpy of the same bytes", vector, memcpyRecords, 1e6,
       "M records/s"},
      {"Batch data path, portable path, against memcpy of the same bytes",
       Quantity::of("BM_HitsScalar", "items_per_second"), memcpyRecords, 1e6, "M records/s"},
      {"Batch data path, vector units, against memcpy of the hits' bytes alone", vector,
       Quantity::of("BM_MemcpyHitBytes", "items_per_second"), 1e6, "M records/s"},
      {"Pixel histogram (occupancy, counts) against memcpy of the same bytes",
       Quantity::of("BM_PixelHistogram", "items_per_second"), memcpyRecords, 1e6, "M records/s"},
      {"Rows for analysis (24 bytes per record) against memcpy of the same bytes",
       Quantity::of("BM_Rows", "items_per_second"), memcpyRecords, 1e6, "M records/s"},
  };
}

}  // namespace

int main(int argc, char** argv) { return fei4bench::runBenchmarks(argc, argv, batchRows()); }
