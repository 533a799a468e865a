#ifndef SESSION_MONITOREDSCANTARGET_H
#define SESSION_MONITOREDSCANTARGET_H

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "scan/ScanResult.h"
#include "scan/Scans.h"
#include "session/Publisher.h"

namespace fei4 {

// Who the published data belongs to.
struct MonitoredChip {
  std::string board;  // "address:port" of the readout board
  int module = 0;
  int chip = 0;
};

// A scan target that passes every call on to the chip's own target and
// publishes what it sees go by: every hit read out (occupancy and ToT, all
// hits, also those the scan itself counts as strays, since a noisy pixel is
// what a watcher wants to see), the trigger and hit rates, the scan's
// progress and every failed call. The scan layer knows nothing of it, so
// scans run offline unchanged. Maps go out at most every `interval` (they
// are 26,880 counts) and once more at the end; progress and failures go at
// once. Calls come from the scan's one thread.
class MonitoredScanTarget final : public ScanTarget {
 public:
  MonitoredScanTarget(ScanTarget& inner, Publisher& publisher, MonitoredChip chip,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(200));

  // The scan is about to run with these settings: announces it.
  void begin(const ScanSettings& settings);
  // A control that also publishes the progress, then calls `inner`'s.
  ScanControl control(const ScanControl& inner);
  // The scan has ended: the final maps and its outcome.
  void finish(const ScanResult& result);

  Result readConfiguration(ChipConfiguration& out) override;
  Result writeConfiguration(const ChipConfiguration& configuration) override;
  Result readPixels(PixelValue which, PixelMap<std::uint8_t>& out) override;
  Result writePixels(PixelValue which, const PixelMap<std::uint8_t>& values) override;
  Result setInjectionMode(InjectionMode mode) override;
  Result setPulserDac(int dac) override;
  Result selectMaskStep(const MaskStep& step) override;
  Result inject(int count, Readout& out) override;
  Result trigger(int count, Readout& out) override;
  double electronsPerPulserStep() const override { return mInner.electronsPerPulserStep(); }

 private:
  using Clock = std::chrono::steady_clock;

  nlohmann::json identity() const;
  Result watched(const char* call, Result status);
  void count(const Readout& readout, std::size_t from, int triggers);
  Result inParts(const char* call, int count, Readout& out, Result (ScanTarget::*send)(int, Readout&));
  void publishMaps(bool force);
  void publishProgress(double fraction, const std::string& text);

  ScanTarget& mInner;
  Publisher& mPublisher;
  MonitoredChip mChip;
  std::chrono::milliseconds mInterval;
  std::string mScan;
  std::vector<std::uint32_t> mOccupancy;
  std::vector<std::uint64_t> mTot;
  std::uint64_t mHits = 0;
  std::uint64_t mTriggers = 0;
  std::uint64_t mHitsAtLastRate = 0;
  std::uint64_t mTriggersAtLastRate = 0;
  Clock::time_point mLastMaps{};
  Clock::time_point mLastRate{};
  double mSecondsPerTrigger = 0;  // measured on the parts so far; 0: not yet
  int mMaskStep = -1;
  int mPulserDac = -1;
};

}  // namespace fei4

#endif
