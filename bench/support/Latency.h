#ifndef BENCH_SUPPORT_LATENCY_H
#define BENCH_SUPPORT_LATENCY_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace fei4bench {

// Times every iteration of a benchmark that runs with ->UseManualTime(), so
// that besides the mean the report carries the median and the 99th
// percentile (counters p50_us, p99_us, mean_us and tail = p99 / p50).
class LatencyRecorder {
 public:
  using Clock = std::chrono::steady_clock;

  template <typename Operation>
  void run(benchmark::State& state, Operation&& operation) {
    mSamples.clear();
    for (auto _ : state) {
      const Clock::time_point start = Clock::now();
      operation();
      const std::chrono::duration<double> took = Clock::now() - start;
      state.SetIterationTime(took.count());
      mSamples.push_back(took.count());
    }
    report(state);
  }

 private:
  void report(benchmark::State& state);
  std::vector<double> mSamples;  // seconds
};

}  // namespace fei4bench

#endif
