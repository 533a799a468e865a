#include "scan/ScanSettings.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace fei4 {

namespace {

struct KindName {
  ScanKind kind;
  const char* name;
};

constexpr KindName kKindNames[] = {
    {ScanKind::Digital, "digital"},
    {ScanKind::Analog, "analog"},
    {ScanKind::Threshold, "threshold"},
    {ScanKind::Tot, "tot"},
    {ScanKind::TuneThreshold, "tune-threshold"},
    {ScanKind::TuneTot, "tune-tot"},
    {ScanKind::Noise, "noise"},
};

Status outOfRange(const char* field, const std::string& allowed) {
  return Status::failure(std::string("scan setting ") + field + " out of range: " + allowed);
}

bool finitePositive(double value) { return std::isfinite(value) && value > 0; }

}  // namespace

const char* scanName(ScanKind kind) {
  for (const auto& entry : kKindNames) {
    if (entry.kind == kind) return entry.name;
  }
  return "unknown";
}

std::optional<ScanKind> scanKindFromName(const std::string& name) {
  for (const auto& entry : kKindNames) {
    if (name == entry.name) return entry.kind;
  }
  return std::nullopt;
}

const std::vector<ScanKind>& allScanKinds() {
  static const std::vector<ScanKind> kinds = [] {
    std::vector<ScanKind> all;
    for (const auto& entry : kKindNames) all.push_back(entry.kind);
    return all;
  }();
  return kinds;
}

Status validate(const ScanSettings& s) {
  if (!s.region.valid()) return outOfRange("region", "columns 1..80 and rows 1..336, first <= last");
  if (s.maskSteps < 1 || s.maskSteps > 2 * kRows) return outOfRange("mask_steps", "1..672");
  if (s.injections < 1 || s.injections > 1000000) return outOfRange("injections", "1..1000000");
  if (!finitePositive(s.analogCharge)) return outOfRange("analog_charge", "a positive number of electrons");
  if (!finitePositive(s.totCharge)) return outOfRange("tot_charge", "a positive number of electrons");
  if (!finitePositive(s.targetThreshold)) {
    return outOfRange("target_threshold", "a positive number of electrons");
  }
  if (!finitePositive(s.targetTot) || s.targetTot > 16)
    return outOfRange("target_tot", "above 0, at most 16");
  if (s.pulserStart < 0 || s.pulserStop > kPulserDacMax || s.pulserStart > s.pulserStop) {
    return outOfRange("pulser_start/pulser_stop", "0 <= start <= stop <= 1023");
  }
  if (s.pulserStep < 1) return outOfRange("pulser_step", "at least 1");
  if (s.triggers < 1) return outOfRange("triggers", "at least 1");
  if (!(s.occupancyLimit >= 0) || !std::isfinite(s.occupancyLimit)) {
    return outOfRange("occupancy_limit", "a number of hits per trigger, 0 or more");
  }
  return Status::success();
}

std::vector<int> pulserSweep(const ScanSettings& settings) {
  std::vector<int> dacs;
  for (int dac = settings.pulserStart; dac <= settings.pulserStop; dac += settings.pulserStep) {
    dacs.push_back(dac);
  }
  return dacs;
}

int pulserDacForCharge(double electrons, double electronsPerStep) {
  if (!(electronsPerStep > 0) || !std::isfinite(electrons)) return 0;
  const double steps = std::round(electrons / electronsPerStep);
  return static_cast<int>(std::clamp(steps, 0.0, static_cast<double>(kPulserDacMax)));
}

}  // namespace fei4
