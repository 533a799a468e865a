#include "scan/Scans.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "scan/ScanRun.h"
#include "scan/ScurveFit.h"

namespace fei4 {

const char* outcomeName(ScanOutcome outcome) {
  switch (outcome) {
    case ScanOutcome::Complete:
      return "complete";
    case ScanOutcome::Cancelled:
      return "cancelled";
    case ScanOutcome::Failed:
      return "failed";
  }
  return "unknown";
}

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
// Random triggers go out in bursts of this many, with the cancel flag
// checked between bursts.
constexpr int kTriggerBurst = 10000;

std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char withMillis[48];
  std::snprintf(withMillis, sizeof withMillis, "%s.%03dZ", text, static_cast<int>(millis));
  return withMillis;
}

std::string stepText(const char* what, int step, int steps) {
  return std::string(what) + " mask step " + std::to_string(step + 1) + "/" + std::to_string(steps);
}

// A map the chip answered with must cover the matrix; an empty one means
// "not known" (the snapshot may leave latches out, the scans cope).
Status checkWhole(const PixelMap<std::uint8_t>& map, const char* what, bool mayBeEmpty) {
  const std::size_t n = map.values().size();
  if (n == static_cast<std::size_t>(kPixels) || (mayBeEmpty && n == 0)) return Status::success();
  return Status::failure(std::string("the chip answered with ") + std::to_string(n) + " " + what +
                         " values, not 26880");
}

Status checkSnapshot(const ChipConfiguration& c) {
  const std::pair<const PixelMap<std::uint8_t>*, const char*> maps[] = {
      {&c.enable, "enable"},
      {&c.tdac, "TDAC"},
      {&c.fdac, "FDAC"},
      {&c.largeCapacitor, "large capacitor"},
      {&c.smallCapacitor, "small capacitor"},
      {&c.hitBus, "hitbus"}};
  for (const auto& [map, what] : maps) {
    Status status = checkWhole(*map, what, true);
    if (!status) return Status::failure("configuration snapshot: " + status.message());
  }
  return Status::success();
}

// Writes the chip's configuration back when the scan ends, however it ends;
// then the scan's product, when it has one to leave on the chip.
class RestoreOnExit {
 public:
  RestoreOnExit(ScanTarget& target, const ChipConfiguration& original)
      : mTarget(target), mOriginal(original) {}
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;
  // Reached without restore() only when an exception leaves the scan; the
  // chip is put back all the same, and nothing may escape from here.
  ~RestoreOnExit() {
    if (mDone) return;
    try {
      restore();
    } catch (...) {
    }
  }

  void leave(PixelValue which, PixelMap<std::uint8_t> values) { mProduct.emplace(which, std::move(values)); }
  void forgetProduct() { mProduct.reset(); }

  Status restore() {
    mDone = true;
    Status status = mTarget.writeConfiguration(mOriginal);
    if (!status) return Status::failure("chip configuration not restored: " + status.message());
    if (mProduct) {
      status = mTarget.writePixels(mProduct->first, mProduct->second);
      if (!status) return Status::failure("scan outcome not written to the chip: " + status.message());
    }
    return Status::success();
  }

 private:
  ScanTarget& mTarget;
  const ChipConfiguration& mOriginal;
  std::optional<std::pair<PixelValue, PixelMap<std::uint8_t>>> mProduct;
  bool mDone = false;
};

// digital, analog: hits per pixel with every pixel injected once per mask step.
Status occupancyScan(ScanRun& run, int pulserDac, const char* what) {
  ScanResult& r = run.result();
  r.occupancy = PixelMap<std::uint32_t>(0);
  auto& occupancy = r.occupancy.values();
  run.setStepsTotal(run.maskSteps());
  for (int step = 0; step < run.maskSteps(); ++step) {
    if (run.cancelRequested()) break;
    Status status = run.injectStep(step, pulserDac, [&](std::size_t index, int) { ++occupancy[index]; });
    if (!status) return status;
    run.markMeasured(step);
    run.stepDone(stepText(what, step, run.maskSteps()));
  }
  return Status::success();
}

Status thresholdScan(ScanRun& run) {
  ScanResult& r = run.result();
  r.pulserDacs = pulserSweep(run.settings());
  const std::size_t settings = r.pulserDacs.size();
  r.scurves.assign(static_cast<std::size_t>(kPixels) * settings, 0);
  run.setStepsTotal(run.maskSteps() * static_cast<int>(settings));
  Status status = Status::success();
  for (int step = 0; step < run.maskSteps() && status; ++step) {
    std::size_t done = 0;
    for (; done < settings; ++done) {
      if (run.cancelRequested()) break;
      status = run.injectStep(step, r.pulserDacs[done],
                              [&](std::size_t index, int) { ++r.scurves[index * settings + done]; });
      if (!status) break;
      run.stepDone(stepText("threshold", step, run.maskSteps()) + ", pulser " +
                   std::to_string(r.pulserDacs[done]));
    }
    if (done < settings) break;
    run.markMeasured(step);
  }
  // Fit what was measured, also after a failure or cancellation.
  std::vector<float> thresholdDac;
  std::vector<float> noiseDac;
  fitScurves(r.pulserDacs, r.scurves, run.settings().injections, r.scanned.values(), thresholdDac, noiseDac);
  r.thresholdDac.values() = std::move(thresholdDac);
  r.noiseDac.values() = std::move(noiseDac);
  const auto toElectrons = [&](const PixelMap<float>& dac) {
    PixelMap<float> electrons = dac;
    for (float& value : electrons.values()) value = static_cast<float>(value * r.electronsPerPulserStep);
    return electrons;
  };
  r.threshold = toElectrons(r.thresholdDac);
  r.noise = toElectrons(r.noiseDac);
  return status;
}

// Mean and spread of ToT per pixel from its histogram; NaN without hits.
void totMoments(const std::vector<std::uint32_t>& histogram, const PixelMap<std::uint8_t>& measured,
                PixelMap<float>& mean, PixelMap<float>& sigma) {
  mean = PixelMap<float>(kNaNf);
  sigma = PixelMap<float>(kNaNf);
  for (std::size_t p = 0; p < static_cast<std::size_t>(kPixels); ++p) {
    if (!measured.values()[p]) continue;
    double n = 0, sum = 0, sumSq = 0;
    for (int bin = 0; bin < kTotBins; ++bin) {
      const double count = histogram[p * kTotBins + static_cast<std::size_t>(bin)];
      const double tot = bin + 1;
      n += count;
      sum += count * tot;
      sumSq += count * tot * tot;
    }
    if (n == 0) continue;
    const double m = sum / n;
    mean.values()[p] = static_cast<float>(m);
    sigma.values()[p] = static_cast<float>(std::sqrt(std::max(0.0, sumSq / n - m * m)));
  }
}

void countTot(std::vector<std::uint32_t>& histogram, std::size_t index, int tot) {
  if (tot >= 1 && tot <= kTotBins) ++histogram[index * kTotBins + static_cast<std::size_t>(tot - 1)];
}

Status totScan(ScanRun& run) {
  ScanResult& r = run.result();
  const int pulserDac = pulserDacForCharge(run.settings().totCharge, r.electronsPerPulserStep);
  r.occupancy = PixelMap<std::uint32_t>(0);
  r.totHistogram.assign(static_cast<std::size_t>(kPixels) * kTotBins, 0);
  run.setStepsTotal(run.maskSteps());
  Status status = Status::success();
  for (int step = 0; step < run.maskSteps(); ++step) {
    if (run.cancelRequested()) break;
    status = run.injectStep(step, pulserDac, [&](std::size_t index, int tot) {
      ++r.occupancy.values()[index];
      countTot(r.totHistogram, index, tot);
    });
    if (!status) break;
    run.markMeasured(step);
    run.stepDone(stepText("tot", step, run.maskSteps()));
  }
  totMoments(r.totHistogram, r.scanned, r.totMean, r.totSigma);
  return status;
}

// A binary search of one pixel trim (TDAC or FDAC), all pixels at once:
// measure every pixel at the current trim, keep the best trim seen so far,
// move each pixel's trim by the next step towards its target.
struct TrimSearch {
  PixelValue which;
  int start;
  std::vector<int> steps;  // moves after each measurement but the last
  int maximum;
  int signPerStep;  // kThresholdPerTdacSign or kTotPerFdacSign
  int pulserDac;
  // What was measured of one pixel at one trim.
  struct Measure {
    std::uint32_t hits = 0;
    std::uint64_t totSum = 0;
    std::uint64_t totSumSq = 0;
  };
  // How far the measure is from the target (smaller is better; infinity when
  // it says nothing) and which way the tuned quantity must go (+1, -1, 0).
  std::function<double(const Measure&)> distance;
  std::function<int(const Measure&)> wanted;
};

Status measureAll(ScanRun& run, const TrimSearch& search, const std::string& round,
                  std::vector<TrimSearch::Measure>& measures, bool& whole) {
  std::fill(measures.begin(), measures.end(), TrimSearch::Measure{});
  whole = false;
  for (int step = 0; step < run.maskSteps(); ++step) {
    if (run.cancelRequested()) return Status::success();
    Status status = run.injectStep(step, search.pulserDac, [&](std::size_t index, int tot) {
      TrimSearch::Measure& m = measures[index];
      ++m.hits;
      m.totSum += static_cast<std::uint64_t>(tot);
      m.totSumSq += static_cast<std::uint64_t>(tot) * static_cast<std::uint64_t>(tot);
    });
    if (!status) return status;
    run.stepDone(round + stepText(",", step, run.maskSteps()));
  }
  whole = true;
  return Status::success();
}

// Runs the search; fills `best` (the trim per pixel) and `bestMeasure`.
Status searchTrim(ScanRun& run, const TrimSearch& search, const PixelMap<std::uint8_t>& original,
                  PixelMap<std::uint8_t>& best, std::vector<TrimSearch::Measure>& bestMeasure) {
  std::vector<std::size_t> pixels;
  for (int step = 0; step < run.maskSteps(); ++step) {
    const auto& of = run.stepPixels(step);
    pixels.insert(pixels.end(), of.begin(), of.end());
  }
  PixelMap<std::uint8_t> current = original;
  for (std::size_t p : pixels) current.values()[p] = static_cast<std::uint8_t>(search.start);
  best = current;
  bestMeasure.assign(kPixels, TrimSearch::Measure{});
  std::vector<double> bestDistance(kPixels, std::numeric_limits<double>::infinity());
  std::vector<TrimSearch::Measure> measures(kPixels);
  run.setStepsTotal(static_cast<int>(search.steps.size() + 1) * run.maskSteps());

  for (std::size_t round = 0; round <= search.steps.size(); ++round) {
    Status status = run.target().writePixels(search.which, current);
    if (!status) return status;
    bool whole = false;
    const std::string roundText = std::string(scanName(run.settings().kind)) + " round " +
                                  std::to_string(round + 1) + "/" + std::to_string(search.steps.size() + 1);
    status = measureAll(run, search, roundText, measures, whole);
    if (!status || !whole) return status;
    for (int step = 0; step < run.maskSteps(); ++step) run.markMeasured(step);
    for (std::size_t p : pixels) {
      const double d = search.distance(measures[p]);
      if (d <= bestDistance[p]) {
        bestDistance[p] = d;
        best.values()[p] = current.values()[p];
        bestMeasure[p] = measures[p];
      }
      if (round == search.steps.size()) continue;
      const int move = search.wanted(measures[p]) * search.signPerStep * search.steps[round];
      current.values()[p] =
          static_cast<std::uint8_t>(std::clamp(current.values()[p] + move, 0, search.maximum));
    }
  }
  return Status::success();
}

std::optional<double> meanTot(const TrimSearch::Measure& m) {
  if (m.hits == 0) return std::nullopt;
  return static_cast<double>(m.totSum) / m.hits;
}

// Common end of both tunings: the trim maps, the failing pixels, and the
// product for the chip.
void finishTuning(ScanRun& run, RestoreOnExit& restore, PixelValue which,
                  const PixelMap<std::uint8_t>& original, const PixelMap<std::uint8_t>& best,
                  const std::function<bool(std::size_t)>& fails) {
  ScanResult& r = run.result();
  (which == PixelValue::Tdac ? r.tdacBefore : r.fdacBefore) = original;
  (which == PixelValue::Tdac ? r.tdacAfter : r.fdacAfter) = best;
  r.failed = PixelMap<std::uint8_t>(0);
  for (std::size_t p = 0; p < static_cast<std::size_t>(kPixels); ++p) {
    if (r.scanned.values()[p] && fails(p)) r.failed.values()[p] = 1;
  }
  if (!run.cancelled() && run.settings().applyResult) restore.leave(which, best);
}

Status tuneThreshold(ScanRun& run, RestoreOnExit& restore) {
  ScanResult& r = run.result();
  const double half = run.settings().injections / 2.0;
  TrimSearch search;
  search.which = PixelValue::Tdac;
  search.start = 16;
  search.steps = {8, 4, 2, 1, 1};
  search.maximum = kTdacMax;
  search.signPerStep = kThresholdPerTdacSign;
  search.pulserDac = pulserDacForCharge(run.settings().targetThreshold, r.electronsPerPulserStep);
  search.distance = [half](const TrimSearch::Measure& m) { return std::fabs(m.hits - half); };
  // More than half the injections seen: the threshold is below the target.
  search.wanted = [half](const TrimSearch::Measure& m) { return m.hits > half ? +1 : -1; };

  PixelMap<std::uint8_t> original;
  Status status = run.target().readPixels(PixelValue::Tdac, original);
  if (status) status = checkWhole(original, "TDAC", false);
  if (!status) return status;
  PixelMap<std::uint8_t> best;
  std::vector<TrimSearch::Measure> measures;
  status = searchTrim(run, search, original, best, measures);
  r.occupancy = PixelMap<std::uint32_t>(0);
  for (std::size_t p = 0; p < measures.size(); ++p) r.occupancy.values()[p] = measures[p].hits;
  const int injections = run.settings().injections;
  finishTuning(run, restore, PixelValue::Tdac, original, best, [&](std::size_t p) {
    return measures[p].hits < 0.1 * injections || measures[p].hits > 0.9 * injections;
  });
  return status;
}

Status tuneTot(ScanRun& run, RestoreOnExit& restore) {
  ScanResult& r = run.result();
  const double target = run.settings().targetTot;
  TrimSearch search;
  search.which = PixelValue::Fdac;
  search.start = 8;
  search.steps = {4, 2, 1, 1};
  search.maximum = kFdacMax;
  search.signPerStep = kTotPerFdacSign;
  search.pulserDac = pulserDacForCharge(run.settings().totCharge, r.electronsPerPulserStep);
  search.distance = [target](const TrimSearch::Measure& m) {
    const auto mean = meanTot(m);
    return mean ? std::fabs(*mean - target) : std::numeric_limits<double>::infinity();
  };
  search.wanted = [target](const TrimSearch::Measure& m) {
    const auto mean = meanTot(m);
    if (!mean) return 0;  // no hits: the trim cannot help
    return *mean > target ? -1 : +1;
  };

  PixelMap<std::uint8_t> original;
  Status status = run.target().readPixels(PixelValue::Fdac, original);
  if (status) status = checkWhole(original, "FDAC", false);
  if (!status) return status;
  PixelMap<std::uint8_t> best;
  std::vector<TrimSearch::Measure> measures;
  status = searchTrim(run, search, original, best, measures);
  r.occupancy = PixelMap<std::uint32_t>(0);
  r.totMean = PixelMap<float>(kNaNf);
  r.totSigma = PixelMap<float>(kNaNf);
  for (std::size_t p = 0; p < measures.size(); ++p) {
    const auto& m = measures[p];
    r.occupancy.values()[p] = m.hits;
    if (!r.scanned.values()[p] || m.hits == 0) continue;
    const double mean = static_cast<double>(m.totSum) / m.hits;
    r.totMean.values()[p] = static_cast<float>(mean);
    r.totSigma.values()[p] =
        static_cast<float>(std::sqrt(std::max(0.0, static_cast<double>(m.totSumSq) / m.hits - mean * mean)));
  }
  finishTuning(run, restore, PixelValue::Fdac, original, best, [&](std::size_t p) {
    const auto mean = meanTot(measures[p]);
    return !mean || std::fabs(*mean - target) > 1.0;
  });
  return status;
}

Status noiseScan(ScanRun& run, RestoreOnExit& restore) {
  ScanResult& r = run.result();
  const ScanSettings& s = run.settings();
  r.occupancy = PixelMap<std::uint32_t>(0);
  const int bursts = (s.triggers + kTriggerBurst - 1) / kTriggerBurst;
  run.setStepsTotal(bursts);
  Status status = Status::success();
  for (int burst = 0; burst < bursts; ++burst) {
    if (run.cancelRequested()) break;
    const int count = std::min(kTriggerBurst, s.triggers - burst * kTriggerBurst);
    Readout readout;
    status = run.target().trigger(count, readout);
    if (!status) break;
    run.collect(readout, 0, 0, false, [&](std::size_t index, int) { ++r.occupancy.values()[index]; });
    r.triggersSent += static_cast<std::uint64_t>(count);
    run.stepDone("noise: " + std::to_string(r.triggersSent) + " triggers");
  }
  if (r.triggersSent == 0) return status;
  for (int step = 0; step < run.maskSteps(); ++step) run.markMeasured(step);

  const double limit = s.occupancyLimit * static_cast<double>(r.triggersSent);
  r.enableAfter = r.configuration.enable.empty() ? PixelMap<std::uint8_t>(1) : r.configuration.enable;
  forEachPixel(s.region, [&](int column, int row) {
    if (!r.scanned.at(column, row)) return;
    const std::uint32_t hits = r.occupancy.at(column, row);
    if (hits <= limit) return;
    r.noisyPixels.push_back(NoisyPixel{column, row, hits});
    r.enableAfter.at(column, row) = 0;
  });
  if (status && !run.cancelled() && s.applyResult) restore.leave(PixelValue::Enable, r.enableAfter);
  return status;
}

Status execute(ScanRun& run, RestoreOnExit& restore) {
  const ScanKind kind = run.settings().kind;
  ScanTarget& target = run.target();
  const bool analog = kind != ScanKind::Digital && kind != ScanKind::Noise;
  if (analog &&
      !(run.result().electronsPerPulserStep > 0 && std::isfinite(run.result().electronsPerPulserStep))) {
    return Status::failure("the chip reports no charge per pulser step; analog scans need it");
  }
  Status status = run.enablePixels();
  if (!status) return status;
  if (kind != ScanKind::Noise) {
    status = target.setInjectionMode(analog ? InjectionMode::Analog : InjectionMode::Digital);
    if (!status) return status;
  }
  switch (kind) {
    case ScanKind::Digital:
      return occupancyScan(run, -1, "digital");
    case ScanKind::Analog:
      return occupancyScan(
          run, pulserDacForCharge(run.settings().analogCharge, run.result().electronsPerPulserStep),
          "analog");
    case ScanKind::Threshold:
      return thresholdScan(run);
    case ScanKind::Tot:
      return totScan(run);
    case ScanKind::TuneThreshold:
      return tuneThreshold(run, restore);
    case ScanKind::TuneTot:
      return tuneTot(run, restore);
    case ScanKind::Noise:
      return noiseScan(run, restore);
  }
  return Status::failure("unknown scan");
}

void fail(ScanResult& result, const std::string& message) {
  result.outcome = ScanOutcome::Failed;
  result.message = result.message.empty() ? message : result.message + "; " + message;
}

}  // namespace

ScanResult runScan(ScanTarget& target, const ScanSettings& settings, const ScanControl& control) {
  ScanResult result;
  result.settings = settings;
  result.startTime = utcNow();
  const auto started = std::chrono::steady_clock::now();
  const auto finish = [&] {
    result.endTime = utcNow();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  try {
    Status status = validate(settings);
    if (status) status = target.readConfiguration(result.configuration);
    if (status) status = checkSnapshot(result.configuration);
    if (!status) {
      fail(result, status.message());
      finish();
      return result;
    }
    result.electronsPerPulserStep = target.electronsPerPulserStep();
    ScanRun run(target, control, result);
    RestoreOnExit restore(target, result.configuration);
    status = execute(run, restore);
    if (!status) {
      fail(result, status.message());
      restore.forgetProduct();
    }
    if (run.cancelled() && result.outcome != ScanOutcome::Failed) {
      result.outcome = ScanOutcome::Cancelled;
      result.message = "cancelled after " + std::to_string(result.stepsDone) + " of " +
                       std::to_string(result.stepsTotal) + " steps";
    }
    const Status restored = restore.restore();
    if (!restored) fail(result, restored.message());
  } catch (const std::exception& e) {
    fail(result, std::string("scan stopped: ") + e.what());
  }
  finish();
  return result;
}

}  // namespace fei4
