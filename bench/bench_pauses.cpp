// How long the short pauses of the links really last. A sleep of a few
// microseconds is stretched by the kernel's timer slack (50 us by default for
// an ordinary thread); a tighter slack or a spin on the steady clock keeps
// it close to what it says.
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/support/Latency.h"
#include "bench/support/ResultTable.h"
#include "comm/ShortPause.h"

namespace {

using fei4bench::Quantity;
using fei4bench::Row;
using fei4bench::Target;

// Sets this thread's timer slack for the life of the object, then restores
// the process default.
class TimerSlack {
 public:
  explicit TimerSlack(unsigned long nanoseconds) { prctl(PR_SET_TIMERSLACK, nanoseconds, 0, 0, 0); }
  ~TimerSlack() { prctl(PR_SET_TIMERSLACK, 0, 0, 0, 0); }
};

void spinFor(std::chrono::microseconds pause) {
  const auto end = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < end) {
  }
}

void BM_UsleepDefaultSlack(benchmark::State& state) {
  const auto micros = static_cast<useconds_t>(state.range(0));
  fei4bench::LatencyRecorder().run(state, [&] { usleep(micros); });
}

void BM_UsleepSlack1ns(benchmark::State& state) {
  const auto micros = static_cast<useconds_t>(state.range(0));
  TimerSlack slack(1);
  fei4bench::LatencyRecorder().run(state, [&] { usleep(micros); });
}

void BM_Spin(benchmark::State& state) {
  const std::chrono::microseconds pause(state.range(0));
  fei4bench::LatencyRecorder().run(state, [&] { spinFor(pause); });
}

void BM_ShortPause(benchmark::State& state) {
  const auto micros = static_cast<unsigned int>(state.range(0));
  fei4bench::LatencyRecorder().run(state, [&] { shortPause(micros); });
}

void pauses(benchmark::internal::Benchmark* b) { b->Arg(1)->Arg(2)->Arg(50)->UseManualTime(); }

BENCHMARK(BM_UsleepDefaultSlack)->Apply(pauses);
BENCHMARK(BM_UsleepSlack1ns)->Apply(pauses);
BENCHMARK(BM_Spin)->Apply(pauses);
BENCHMARK(BM_ShortPause)->Apply(pauses);

// Median length of each pause against what it says.
std::vector<Row> pauseRows() {
  std::vector<Row> rows;
  for (int micros : {1, 2, 50}) {
    const std::string arg = "/" + std::to_string(micros);
    const Quantity nominal = Quantity::fixed(micros, "nominal");
    rows.push_back({"usleep(" + std::to_string(micros) + "), default timer slack, median",
                    Quantity::of("BM_UsleepDefaultSlack" + arg, "p50_us"), nominal, 1.0, "us"});
    rows.push_back({"usleep(" + std::to_string(micros) + "), timer slack 1 ns, median",
                    Quantity::of("BM_UsleepSlack1ns" + arg, "p50_us"), nominal, 1.0, "us"});
    rows.push_back({"shortPause(" + std::to_string(micros) + ") of the links, median",
                    Quantity::of("BM_ShortPause" + arg, "p50_us"), nominal, 1.0, "us", Target::RatioAtMost,
                    1.2});
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) { return fei4bench::runBenchmarks(argc, argv, pauseRows()); }
