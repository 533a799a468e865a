// Decoding throughput at the default verbosity level: records per second
// through Decoder::decode, over a mix of every record kind.
#include <benchmark/benchmark.h>

#include <vector>

#include "daq/Decoder.h"

namespace {

std::vector<char> recordStream(int records) {
  const unsigned char kinds[][3] = {
      {0xE9, 0x0F, 0x03}, {0xF1, 0x01, 0x4F}, {0xEA, 0xC0, 0x81}, {0xEC, 0x00, 0x01},
      {0xEF, 0x47, 0xFF}, {0x21, 0x35, 0x12}, {0x7C, 0x80, 0xA1}, {0xE7, 0xFF, 0xFF},
  };
  const int kindCount = sizeof(kinds) / sizeof(kinds[0]);
  std::vector<char> bytes;
  bytes.reserve(3 * records);
  for (int i = 0; i < records; ++i) {
    for (unsigned char b : kinds[(i * 5) % kindCount]) bytes.push_back(static_cast<char>(b));
  }
  return bytes;
}

void BM_DecodeRecords(benchmark::State& state) {
  const int records = 4096;
  const std::vector<char> bytes = recordStream(records);
  Decoder decoder;
  for (auto _ : state) {
    for (int i = 0; i < records; ++i) decoder.decode(bytes.data() + 3 * i);
    benchmark::DoNotOptimize(decoder);
  }
  state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_DecodeRecords);

}  // namespace

BENCHMARK_MAIN();
