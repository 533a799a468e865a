// Cost of turning one chip operation into its wire bytes, the work done for
// every command before it reaches the socket.
#include <benchmark/benchmark.h>

#include "daq/FEI4Command.h"

static void SlowCommandComposeAndPack(benchmark::State& state) {
  char out[kSlowCommandBytes];
  unsigned short data = 0;
  for (auto _ : state) {
    bitset2chararray(out, slowCommandWord(kWriteRegister, 0, 29, data++));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(SlowCommandComposeAndPack);

static void FastCommandComposeAndPack(benchmark::State& state) {
  char out[kFastCommandBytes];
  int code = 0;
  for (auto _ : state) {
    fastCommandBytes(out, fastCommandWord(1 << (code++ % 3)));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(FastCommandComposeAndPack);

BENCHMARK_MAIN();
