// S-curve fitting of a whole chip: 26,880 pixels, each with a drawn
// S-curve of 50 (and 101) pulser settings and 100 injections per setting.
// Against the fixed yardstick of one chip per second, and against one plain
// pass of erfc over every point (the cost of a single model evaluation).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "bench/support/ResultTable.h"
#include "scan/PixelMap.h"
#include "scan/ScurveFit.h"

namespace {

using fei4bench::Quantity;
using fei4bench::Row;
using fei4bench::Target;

constexpr int kInjections = 100;

struct Chip {
  std::vector<int> settings;
  std::vector<std::uint32_t> counts;
  std::vector<std::uint8_t> select;
};

// Thresholds around 3000 e (57 steps of 53 e) with 250 e spread, noise
// around 120 e, drawn once per sweep length.
const Chip& chip(int settings) {
  static std::vector<std::pair<int, Chip>> made;
  for (const auto& [n, c] : made) {
    if (n == settings) return c;
  }
  Chip c;
  const double first = 57.0 - settings / 2.0;
  for (int j = 0; j < settings; ++j) c.settings.push_back(static_cast<int>(first) + j);
  std::mt19937_64 random(42);
  std::normal_distribution<double> threshold(57.0, 4.7), noise(2.3, 0.3);
  c.counts.reserve(static_cast<std::size_t>(fei4::kPixels) * settings);
  for (int p = 0; p < fei4::kPixels; ++p) {
    const double mu = threshold(random), sigma = std::max(0.5, noise(random));
    for (int x : c.settings) {
      const double occupancy = 0.5 * std::erfc(-(x - mu) / (sigma * std::sqrt(2.0)));
      c.counts.push_back(
          static_cast<std::uint32_t>(std::binomial_distribution<int>(kInjections, occupancy)(random)));
    }
  }
  c.select.assign(fei4::kPixels, 1);
  made.emplace_back(settings, std::move(c));
  return made.back().second;
}

void BM_FitChip(benchmark::State& state) {
  const Chip& c = chip(static_cast<int>(state.range(0)));
  std::vector<float> threshold, noise;
  std::size_t failures = 0;
  for (auto _ : state) {
    failures = fei4::fitScurves(c.settings, c.counts, kInjections, c.select, threshold, noise);
    benchmark::DoNotOptimize(threshold.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * fei4::kPixels);
  state.counters["failed_fits"] = static_cast<double>(failures);
}
BENCHMARK(BM_FitChip)->Arg(50)->Arg(101)->Unit(benchmark::kMillisecond);

// One erfc per point of every curve: what a single evaluation of the model
// over the chip costs.
void BM_ErfcOncePerPoint(benchmark::State& state) {
  const Chip& c = chip(static_cast<int>(state.range(0)));
  const std::size_t n = c.settings.size();
  for (auto _ : state) {
    double sum = 0;
    for (std::size_t p = 0; p < static_cast<std::size_t>(fei4::kPixels); ++p) {
      const std::uint32_t* counts = c.counts.data() + p * n;
      for (std::size_t j = 0; j < n; ++j) sum += counts[j] * 0.01 - std::erfc((c.settings[j] - 57.0) * 0.3);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * fei4::kPixels);
}
BENCHMARK(BM_ErfcOncePerPoint)->Arg(50)->Unit(benchmark::kMillisecond);

std::vector<Row> fitRows() {
  const Quantity oneChipPerSecond = Quantity::fixed(fei4::kPixels, "one chip per second");
  return {
      {"S-curve fit, whole chip, 50 settings", Quantity::of("BM_FitChip/50", "items_per_second"),
       oneChipPerSecond, 1e3, "k pixels/s", Target::RatioAtLeast, 2.0},
      {"S-curve fit, whole chip, 101 settings", Quantity::of("BM_FitChip/101", "items_per_second"),
       oneChipPerSecond, 1e3, "k pixels/s", Target::RatioAtLeast, 2.0},
      {"S-curve fit against one erfc per point, 50 settings",
       Quantity::of("BM_FitChip/50", "items_per_second"),
       Quantity::of("BM_ErfcOncePerPoint/50", "items_per_second"), 1e3, "k pixels/s"},
  };
}

}  // namespace

int main(int argc, char** argv) { return fei4bench::runBenchmarks(argc, argv, fitRows()); }
