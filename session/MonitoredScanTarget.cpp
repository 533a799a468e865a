/*
 * Wraps another scan target, forwards every call to it unchanged, and publishes what goes by.
 * Failed calls go out at once as "error", and progress goes out through the control returned by
 * control(). Occupancy and ToT maps, with hit and trigger rates, go out at most once per interval.
 * inject and trigger are split into parts sized to take about one interval each, so maps keep
 * flowing during long bursts. begin sets the scan name carried in every header and starts the rate
 * clock, so it comes first; finish forces the last maps out before "end".
 */
#include "session/MonitoredScanTarget.h"

#include <algorithm>
#include <utility>

namespace fei4 {

// Occupancy holds one counter per pixel, addressed by PixelMap<std::uint32_t>::index; the ToT
// histogram has kTotBins bins, with ToT k counted in bin k-1.
MonitoredScanTarget::MonitoredScanTarget(ScanTarget& inner, Publisher& publisher, MonitoredChip chip,
                                         std::chrono::milliseconds interval)
    : mInner(inner),
      mPublisher(publisher),
      mChip(std::move(chip)),
      mInterval(interval),
      mOccupancy(static_cast<std::size_t>(kPixels), 0),
      mTot(kTotBins, 0) {}

// Every published header starts from this; the scan field stays empty until begin sets mScan.
nlohmann::json MonitoredScanTarget::identity() const {
  return {{"board", mChip.board}, {"module", mChip.module}, {"chip", mChip.chip}, {"scan", mScan}};
}

void MonitoredScanTarget::begin(const ScanSettings& settings) {
  mScan = scanName(settings.kind);
  const PixelRegion& r = settings.region;
  nlohmann::json header = identity();
  header["region"] = {{"first_column", r.firstColumn},
                      {"last_column", r.lastColumn},
                      {"first_row", r.firstRow},
                      {"last_row", r.lastRow}};
  header["mask_steps"] = settings.maskSteps;
  header["injections"] = settings.injections;
  // The first rates message measures from here, so its interval covers the scan's set-up as well.
  mLastRate = Clock::now();
  mPublisher.send("start", std::move(header));
}

ScanControl MonitoredScanTarget::control(const ScanControl& inner) {
  ScanControl control = inner;
  // The lambda captures this, so the returned control must not outlive the target; the caller's
  // callback, copied into forward, runs after the publishing and only if it is set.
  control.progress = [this, forward = inner.progress](double fraction, const std::string& text) {
    publishProgress(fraction, text);
    if (forward) forward(fraction, text);
  };
  return control;
}

void MonitoredScanTarget::publishProgress(double fraction, const std::string& text) {
  nlohmann::json header = identity();
  header["fraction"] = fraction;
  header["text"] = text;
  header["mask_step"] = mMaskStep;
  header["pulser_dac"] = mPulserDac;
  mPublisher.send("progress", std::move(header));
  // Not forced, so progress carries maps only once the interval since the last maps has passed.
  publishMaps(false);
}

void MonitoredScanTarget::finish(const ScanResult& result) {
  // Forced, so the end shows every counted hit, even those within the interval since the last
  // maps.
  publishMaps(true);
  nlohmann::json header = identity();
  header["outcome"] = outcomeName(result.outcome);
  header["message"] = result.message;
  header["steps_done"] = result.stepsDone;
  header["steps_total"] = result.stepsTotal;
  header["hits"] = mHits;
  header["triggers"] = mTriggers;
  // The publisher's count at this point, taken before this "end" message is sent.
  header["published"] = mPublisher.counts().sent;
  mPublisher.send("end", std::move(header));
}

// Returns status unchanged and publishes only a failure, naming the call and carrying its message.
Result MonitoredScanTarget::watched(const char* call, Result status) {
  if (!status) {
    nlohmann::json header = identity();
    header["call"] = call;
    header["message"] = status.message;
    mPublisher.send("error", std::move(header));
  }
  return status;
}

// Only hits appended from index from onward are new, since inParts records out.hits.size() before
// each part; hits already in out from earlier calls are not counted again. A hit outside the pixel
// matrix skips both maps, and a ToT outside 1..kTotBins skips only the histogram.
void MonitoredScanTarget::count(const Readout& readout, std::size_t from, int triggers) {
  for (std::size_t i = from; i < readout.hits.size(); ++i) {
    const scans::Hit& hit = readout.hits[i];
    if (hit.column < 1 || hit.column > kColumns || hit.row < 1 || hit.row > kRows) continue;
    ++mOccupancy[PixelMap<std::uint32_t>::index(hit.column, hit.row)];
    if (hit.tot >= 1 && hit.tot <= kTotBins) ++mTot[hit.tot - 1];
  }
  // Counts every new hit, including those skipped above, so mHits can exceed the occupancy map's
  // sum.
  mHits += readout.hits.size() - from;
  mTriggers += static_cast<std::uint64_t>(triggers);
  publishMaps(false);
}

void MonitoredScanTarget::publishMaps(bool force) {
  const Clock::time_point now = Clock::now();
  // With a 200 ms interval, an unforced call 150 ms after the last maps returns without publishing
  // anything.
  if (!force && now - mLastMaps < mInterval) return;
  mLastMaps = now;
  nlohmann::json header = identity();
  header["hits"] = mHits;
  header["triggers"] = mTriggers;
  // The header is copied rather than moved here because the tot and rates messages reuse it.
  mPublisher.send("occupancy", header,
                  {arrayFrame("occupancy", mOccupancy, {static_cast<std::size_t>(kRows), kColumns})});
  mPublisher.send("tot", header, {arrayFrame("tot", mTot, {static_cast<std::size_t>(kTotBins)})});

  const double seconds = std::chrono::duration<double>(now - mLastRate).count();
  // No time elapsed means no rate can be computed, so the baselines stay as they are until the
  // next call.
  if (seconds <= 0) return;
  // Rates cover the time since the last rates message: 5000 new hits over 0.25 s give 20000 hits
  // per second.
  header["hit_rate"] = static_cast<double>(mHits - mHitsAtLastRate) / seconds;
  header["trigger_rate"] = static_cast<double>(mTriggers - mTriggersAtLastRate) / seconds;
  header["interval_s"] = seconds;
  mPublisher.send("rates", std::move(header));
  mHitsAtLastRate = mHits;
  mTriggersAtLastRate = mTriggers;
  mLastRate = now;
}

Result MonitoredScanTarget::readConfiguration(ChipConfiguration& out) {
  return watched("readConfiguration", mInner.readConfiguration(out));
}
Result MonitoredScanTarget::writeConfiguration(const ChipConfiguration& configuration) {
  return watched("writeConfiguration", mInner.writeConfiguration(configuration));
}
Result MonitoredScanTarget::readPixels(PixelValue which, PixelMap<std::uint8_t>& out) {
  return watched("readPixels", mInner.readPixels(which, out));
}
Result MonitoredScanTarget::writePixels(PixelValue which, const PixelMap<std::uint8_t>& values) {
  return watched("writePixels", mInner.writePixels(which, values));
}
Result MonitoredScanTarget::setInjectionMode(InjectionMode mode) {
  return watched("setInjectionMode", mInner.setInjectionMode(mode));
}
Result MonitoredScanTarget::setPulserDac(int dac) {
  // Recorded before forwarding, so progress shows the requested value even when the inner call
  // fails.
  mPulserDac = dac;
  return watched("setPulserDac", mInner.setPulserDac(dac));
}
Result MonitoredScanTarget::selectMaskStep(const MaskStep& step) {
  mMaskStep = step.index;
  return watched("selectMaskStep", mInner.selectMaskStep(step));
}
Result MonitoredScanTarget::inParts(const char* call, int count, Readout& out,
                                    Result (ScanTarget::*send)(int, Readout&)) {
  // The first part is small: it measures how long a trigger takes here.
  constexpr int kFirstPart = 16;
  // Zero or negative counts are forwarded as one call, with no counting.
  if (count <= 0) return watched(call, (mInner.*send)(count, out));
  int done = 0;
  while (done < count) {
    int part = count - done;
    if (mSecondsPerTrigger > 0) {
      // Triggers that fit in one interval at the measured speed: 200 ms at 0.5 ms per trigger
      // gives 400. The result is then clamped to at least 1 and at most the remainder.
      const double fitting = std::chrono::duration<double>(mInterval).count() / mSecondsPerTrigger;
      part = static_cast<int>(std::clamp(fitting, 1.0, static_cast<double>(part)));
    } else {
      part = std::min(part, kFirstPart);
    }
    const std::size_t from = out.hits.size();
    const Clock::time_point start = Clock::now();
    Result status = watched(call, (mInner.*send)(part, out));
    // Counted even when the part failed, since out may hold data read before the failure.
    this->count(out, from, part);
    if (!status) return status;
    // The measurement includes watched and count, which may publish. It persists, so later inject
    // or trigger calls start from the last part's speed.
    mSecondsPerTrigger = std::chrono::duration<double>(Clock::now() - start).count() / part;
    done += part;
  }
  return Result::success();
}

Result MonitoredScanTarget::inject(int count, Readout& out) {
  return inParts("inject", count, out, &ScanTarget::inject);
}
Result MonitoredScanTarget::trigger(int count, Readout& out) {
  return inParts("trigger", count, out, &ScanTarget::trigger);
}

}  // namespace fei4
