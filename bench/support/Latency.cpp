/*
 * The run loop in the header keeps one duration per iteration. report sorts those seconds and
 * publishes the mean, the median and the 99th percentile, all in microseconds.
 */
#include "bench/support/Latency.h"

#include <algorithm>
#include <numeric>

namespace fei4bench {
namespace {

double percentile(std::vector<double>& sorted, double fraction) {
  // Nearest rank, rounded: with 100 samples the 99th percentile is at index 0.99 * 99 + 0.5 =
  // 98.51, so 98.
  const size_t index = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

void LatencyRecorder::report(benchmark::State& state) {
  if (mSamples.empty()) return;
  std::sort(mSamples.begin(), mSamples.end());
  const double mean = std::accumulate(mSamples.begin(), mSamples.end(), 0.0) / mSamples.size();
  const double p50 = percentile(mSamples, 0.50);
  const double p99 = percentile(mSamples, 0.99);
  state.counters["mean_us"] = mean * 1e6;
  state.counters["p50_us"] = p50 * 1e6;
  state.counters["p99_us"] = p99 * 1e6;
  // A zero median gives a tail of 0 instead of a division by zero.
  state.counters["tail"] = p50 > 0 ? p99 / p50 : 0.0;
}

}  // namespace fei4bench
