#ifndef SCAN_SCANSETTINGS_H
#define SCAN_SCANSETTINGS_H

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "scan/PixelMap.h"
#include "chip/Result.h"

namespace fei4 {

// How a scan fires the pixels: digital injection (the discriminator
// outputs directly), analog injection (the pulser's charge), or not at all
// (random triggers).
enum class ScanInjection { Digital, Analog, None };

// One enumerator per line of the scan table (scan/ScanList.inc).
enum class ScanKind {
#define FEI4_SCAN(kind, ...) kind,
#include "scan/ScanList.inc"
#undef FEI4_SCAN
};

// The names operators type and result files carry, from the scan table.
const char* scanName(ScanKind kind);
std::optional<ScanKind> scanKindFromName(const std::string& name);
const std::vector<ScanKind>& allScanKinds();

// Direction of the pixel trims, from the chip's documentation: a larger TDAC
// gives a lower threshold, a larger FDAC more feedback current and so a
// shorter ToT. Each is the sign of (change of the quantity) per (DAC + 1);
// the tuning searches follow them, nothing else encodes a direction.
constexpr int kThresholdPerTdacSign = -1;
constexpr int kTotPerFdacSign = -1;
// The global DACs likewise: a larger Vthin_AltCoarse/Fine (together the
// GDAC) gives a higher threshold, a larger PrmpVbpf more feedback current
// and so a shorter ToT.
constexpr int kThresholdPerGdacSign = +1;
constexpr int kTotPerFeedbackSign = -1;
constexpr int kTdacMax = 31;
constexpr int kFdacMax = 15;
constexpr int kPulserDacMax = 1023;

// What a scan does. Charges are in electrons and turned into pulser steps
// with the target's electrons per step (rounded, limited to 0..1023).
// Fields a scan does not use are ignored.
struct ScanSettings {
  ScanKind kind = ScanKind::Digital;

  // Every scan.
  PixelRegion region;                   // pixels outside are neither injected nor read out
  int maskSteps = 8;                    // 1..672, see MaskStep
  bool useChipEnableMask = false;       // false: every pixel of the region is enabled for the scan
  bool applyResult = true;              // tunings and the noise scan leave their outcome on the chip
  std::size_t maxStoredHits = 2000000;  // hits (and raw records) kept for the result file

  // Injection scans.
  int injections = 100;         // per pixel and setting
  double analogCharge = 16000;  // analog scan: well above any threshold
  int pulserStart = 0;          // threshold scan sweep, in pulser DAC steps
  int pulserStop = 100;         // inclusive
  int pulserStep = 1;
  double totCharge = 16000;       // tot scan and ToT tuning
  double targetThreshold = 3000;  // threshold tuning
  double targetTot = 10;          // ToT tuning, 25 ns units
  // Tunings: when they count as converged (scan/README.md, "Convergence").
  double maxOffTarget = 0.05;        // pixel tunings: fraction of pixels allowed off target
  double thresholdTolerance = 0.01;  // tuning chain: mean threshold within this fraction of the target
  double totTolerance = 0.3;         // tuning chain and global feedback: mean ToT within this
  int tuningRounds = 3;              // tuning chain: rounds at most

  // Noise scan.
  int triggers = 100000;         // random triggers
  double occupancyLimit = 1e-4;  // hits per trigger above which a pixel is masked
};

// Checks the ranges above; the failure names the offending field.
Result validate(const ScanSettings& settings);

// The settings by name, as operators give them ("mask_steps=4") and as
// result files store them (attributes of /settings): first_column,
// last_column, first_row, last_row, mask_steps, use_chip_enable_mask,
// apply_result, max_stored_hits, injections, analog_charge, pulser_start,
// pulser_stop, pulser_step, tot_charge, target_threshold, target_tot,
// max_off_target, threshold_tolerance, tot_tolerance, tuning_rounds,
// triggers, occupancy_limit.
using SettingValue = std::variant<const int*, const double*, const bool*, const std::size_t*>;
struct SettingField {
  const char* name;
  const char* help;
  SettingValue value;
};
std::vector<SettingField> settingFields(const ScanSettings& settings);
// Sets one setting from text: a whole number, a number, or a truth value
// (true/false, yes/no, on/off, 1/0) as the field takes. Ranges are
// validate()'s business.
Result setSetting(ScanSettings& settings, const std::string& name, const std::string& text);
// A setting's value as text (numbers as setSetting reads them back).
std::string settingText(const SettingValue& value);
// Pulser settings of the threshold sweep, in order.
std::vector<int> pulserSweep(const ScanSettings& settings);
// A charge in pulser DAC steps for the given electrons per step.
int pulserDacForCharge(double electrons, double electronsPerStep);

}  // namespace fei4

#endif
