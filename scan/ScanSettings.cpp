/*
 * Maps each named scan setting to a field of ScanSettings through one table of locator functions,
 * so listing, setting from text and printing as text all use the same names. setSetting finds a
 * table entry by name and asks for a pointer to the field inside the given object. std::visit then
 * calls the parse overload that matches the field's type. settingFields hands out the same
 * pointers as const for reading. setSetting checks only the syntax of a value, and validate checks
 * the ranges separately, so a caller sets every setting first and then validates once. The file
 * also gets scan names from the scan table, lists the pulser sweep and converts charges to pulser
 * steps.
 */
#include "scan/ScanSettings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <type_traits>

#include "scan/ScanTable.h"

namespace fei4 {

namespace {

// Every range failure has the same form, so a message names both the setting and what it accepts.
Result outOfRange(const char* field, const std::string& allowed) {
  return Result::failed(std::string("scan setting ") + field + " out of range: " + allowed);
}

// std::isfinite rejects NaN and both infinities, so a value of inf does not pass as positive.
bool finitePositive(double value) { return std::isfinite(value) && value > 0; }

// Where each named setting lives; one table for reading, writing and the
// result file, so the names cannot drift apart.
using SettingPlace = std::variant<int*, double*, bool*, std::size_t*>;
// locate returns a pointer into whatever object it is given, so one static table serves every
// ScanSettings. The alternative held in the variant decides which parse overload and which
// expected() text apply.
struct Place {
  const char* name;
  const char* help;
  SettingPlace (*locate)(ScanSettings&);
};

// The order here is the order settingFields returns and the order of the name list in the
// unknown-setting message.
const Place kPlaces[] = {
    {"first_column", "first column of the region (1..80)",
     [](ScanSettings& s) -> SettingPlace { return &s.region.firstColumn; }},
    {"last_column", "last column of the region",
     [](ScanSettings& s) -> SettingPlace { return &s.region.lastColumn; }},
    {"first_row", "first row of the region (1..336)",
     [](ScanSettings& s) -> SettingPlace { return &s.region.firstRow; }},
    {"last_row", "last row of the region", [](ScanSettings& s) -> SettingPlace { return &s.region.lastRow; }},
    {"mask_steps", "mask steps (1..672)", [](ScanSettings& s) -> SettingPlace { return &s.maskSteps; }},
    {"use_chip_enable_mask", "keep the chip's enable mask instead of enabling every pixel",
     [](ScanSettings& s) -> SettingPlace { return &s.useChipEnableMask; }},
    {"apply_result", "leave a tuning's trims or the noise mask on the chip",
     [](ScanSettings& s) -> SettingPlace { return &s.applyResult; }},
    {"max_stored_hits", "hits kept for the result file",
     [](ScanSettings& s) -> SettingPlace { return &s.maxStoredHits; }},
    {"injections", "injections per pixel and setting",
     [](ScanSettings& s) -> SettingPlace { return &s.injections; }},
    {"analog_charge", "analog scan charge [e]",
     [](ScanSettings& s) -> SettingPlace { return &s.analogCharge; }},
    {"pulser_start", "threshold sweep start [pulser steps]",
     [](ScanSettings& s) -> SettingPlace { return &s.pulserStart; }},
    {"pulser_stop", "threshold sweep end, inclusive",
     [](ScanSettings& s) -> SettingPlace { return &s.pulserStop; }},
    {"pulser_step", "threshold sweep step", [](ScanSettings& s) -> SettingPlace { return &s.pulserStep; }},
    {"tot_charge", "charge of the ToT scan and tuning [e]",
     [](ScanSettings& s) -> SettingPlace { return &s.totCharge; }},
    {"target_threshold", "threshold tuning target [e]",
     [](ScanSettings& s) -> SettingPlace { return &s.targetThreshold; }},
    {"target_tot", "ToT tuning target [25 ns]", [](ScanSettings& s) -> SettingPlace { return &s.targetTot; }},
    {"max_off_target", "tunings: fraction of pixels that may stay off target",
     [](ScanSettings& s) -> SettingPlace { return &s.maxOffTarget; }},
    {"threshold_tolerance", "tuning chain: mean threshold within this fraction of the target",
     [](ScanSettings& s) -> SettingPlace { return &s.thresholdTolerance; }},
    {"tot_tolerance", "global feedback tuning and chain: mean ToT within this [25 ns]",
     [](ScanSettings& s) -> SettingPlace { return &s.totTolerance; }},
    {"tuning_rounds", "tuning chain: rounds at most", [](ScanSettings& s) -> SettingPlace { return &s.tuningRounds; }},
    {"triggers", "noise scan random triggers", [](ScanSettings& s) -> SettingPlace { return &s.triggers; }},
    {"occupancy_limit", "noise scan limit [hits per trigger]",
     [](ScanSettings& s) -> SettingPlace { return &s.occupancyLimit; }},
};

// Whole-text conversions: the text must be the number and nothing else.
bool parse(const std::string& text, int* to) {
  // end and errno are both needed: end shows leftover text (for example "12x" stops at 'x'), and
  // errno shows ERANGE. errno is reset first because strtol only sets it on failure.
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  // Empty text must be refused explicitly, because strtol leaves end at the start and *end is then
  // '\0'. The INT bounds matter where long is wider than int. strtol skips leading whitespace, so
  // " 5" is accepted, but "5 " is not.
  if (text.empty() || *end != '\0' || errno != 0 || value < INT_MIN || value > INT_MAX) return false;
  *to = static_cast<int>(value);
  return true;
}

bool parse(const std::string& text, std::size_t* to) {
  char* end = nullptr;
  errno = 0;
  // strtoull accepts a leading minus and wraps the value round, so "-1" would become a huge count;
  // the minus is refused before parsing.
  if (text.empty() || text[0] == '-') return false;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // The SIZE_MAX test only matters where size_t is narrower than unsigned long long.
  if (*end != '\0' || errno != 0 || value > SIZE_MAX) return false;
  *to = static_cast<std::size_t>(value);
  return true;
}

bool parse(const std::string& text, double* to) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The isfinite test refuses the texts "inf" and "nan" as well as overflowing input, which strtod
  // returns as HUGE_VAL.
  if (text.empty() || *end != '\0' || !std::isfinite(value)) return false;
  *to = value;
  return true;
}

bool parse(const std::string& text, bool* to) {
  for (const char* yes : {"true", "yes", "on", "1"}) {
    // The assignment yields true, which is also the success result. Matching is exact and
    // case-sensitive, so "True" is refused.
    if (text == yes) return *to = true;
  }
  for (const char* no : {"false", "no", "off", "0"}) {
    // Assigning false yields false, and the negation turns it into the success result true.
    if (text == no) return !(*to = false);
  }
  return false;
}

// The cases follow the order of SettingPlace's alternatives: int*, double*, bool*, size_t*.
const char* expected(const SettingPlace& place) {
  switch (place.index()) {
    case 0:
      return "a whole number";
    case 1:
      return "a number";
    case 2:
      return "true or false";
    default:
      return "a whole number, 0 or more";
  }
}

}  // namespace

std::vector<SettingField> settingFields(const ScanSettings& settings) {
  // The table locates fields in a mutable object; reading needs no change.
  ScanSettings& s = const_cast<ScanSettings&>(settings);
  std::vector<SettingField> fields;
  for (const Place& place : kPlaces) {
    const SettingPlace where = place.locate(s);
    // Each non-const pointer converts to the matching const alternative of SettingValue. The
    // pointers stay valid only as long as the settings object they point into.
    SettingValue value = std::visit([](auto* p) -> SettingValue { return p; }, where);
    fields.push_back(SettingField{place.name, place.help, value});
  }
  return fields;
}

// Every parse overload writes the field only after the whole text has been accepted, so a failed
// call leaves the setting as it was.
Result setSetting(ScanSettings& settings, const std::string& name, const std::string& text) {
  for (const Place& place : kPlaces) {
    if (name != place.name) continue;
    const SettingPlace where = place.locate(settings);
    const bool ok = std::visit([&](auto* p) { return parse(text, p); }, where);
    if (ok) return Result::success();
    return Result::failed("scan setting " + name + ": '" + text + "' is not " + expected(where));
  }
  // Reached only when no name matched; the message lists every known name, separated by commas.
  std::string known;
  for (const Place& place : kPlaces) known += std::string(known.empty() ? "" : ", ") + place.name;
  return Result::failed("unknown scan setting '" + name + "'; known: " + known);
}

std::string settingText(const SettingValue& value) {
  return std::visit(
      [](auto* p) -> std::string {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(p)>>;
        if constexpr (std::is_same_v<T, bool>) {
          return *p ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // Seventeen significant digits are enough for strtod to read back the same double, at
          // the cost of long texts: 0.05 prints as 0.050000000000000003.
          std::ostringstream out;
          out.precision(17);
          out << *p;
          return out.str();
        } else {
          return std::to_string(*p);
        }
      },
      value);
}

// scanDefinition indexes the table by the enumerator's value.
const char* scanName(ScanKind kind) { return scanDefinition(kind).name; }

std::optional<ScanKind> scanKindFromName(const std::string& name) {
  const ScanDefinition* scan = findScan(name);
  if (scan == nullptr) return std::nullopt;
  return scan->kind;
}

const std::vector<ScanKind>& allScanKinds() {
  // Built once, on the first call, in the table's order; the initialisation of a function-local
  // static is thread-safe in C++11.
  static const std::vector<ScanKind> kinds = [] {
    std::vector<ScanKind> all;
    for (const ScanDefinition& scan : scanTable()) all.push_back(scan.kind);
    return all;
  }();
  return kinds;
}

// The checks run in a fixed order and only the first failure is reported, so fixing one setting
// may reveal the next.
Result validate(const ScanSettings& s) {
  if (!s.region.valid()) return outOfRange("region", "columns 1..80 and rows 1..336, first <= last");
  // 2 * kRows is the length of a double column's shift register, which the mask step comment in
  // the header gives as 672.
  if (s.maskSteps < 1 || s.maskSteps > 2 * kRows) return outOfRange("mask_steps", "1..672");
  if (s.injections < 1 || s.injections > 1000000) return outOfRange("injections", "1..1000000");
  if (!finitePositive(s.analogCharge)) return outOfRange("analog_charge", "a positive number of electrons");
  if (!finitePositive(s.totCharge)) return outOfRange("tot_charge", "a positive number of electrons");
  if (!finitePositive(s.targetThreshold)) {
    return outOfRange("target_threshold", "a positive number of electrons");
  }
  if (!finitePositive(s.targetTot) || s.targetTot > 16)
    return outOfRange("target_tot", "above 0, at most 16");
  // Written in negated form so that NaN, which fails every comparison, is reported as out of
  // range. The same form is used for the tolerance and occupancy checks.
  if (!(s.maxOffTarget >= 0 && s.maxOffTarget <= 1)) return outOfRange("max_off_target", "0..1");
  if (!(s.thresholdTolerance > 0 && s.thresholdTolerance < 1))
    return outOfRange("threshold_tolerance", "above 0, below 1");
  if (!finitePositive(s.totTolerance)) return outOfRange("tot_tolerance", "above 0");
  if (s.tuningRounds < 1 || s.tuningRounds > 20) return outOfRange("tuning_rounds", "1..20");
  // A negative stop needs no test of its own, since start >= 0 and start <= stop. For example,
  // start 50 with stop 40 fails here.
  if (s.pulserStart < 0 || s.pulserStop > kPulserDacMax || s.pulserStart > s.pulserStop) {
    return outOfRange("pulser_start/pulser_stop", "0 <= start <= stop <= 1023");
  }
  if (s.pulserStep < 1) return outOfRange("pulser_step", "at least 1");
  if (s.triggers < 1) return outOfRange("triggers", "at least 1");
  // The extra isfinite test is needed because infinity passes the >= 0 test.
  if (!(s.occupancyLimit >= 0) || !std::isfinite(s.occupancyLimit)) {
    return outOfRange("occupancy_limit", "a number of hits per trigger, 0 or more");
  }
  return Result::success();
}

// Starts at pulserStart and keeps each step up to pulserStop; stop is included only when a step
// lands on it. For example, 0, 100, 30 gives 0, 30, 60, 90. The loop relies on validate's
// pulserStep >= 1 and its stop <= 1023.
std::vector<int> pulserSweep(const ScanSettings& settings) {
  std::vector<int> dacs;
  for (int dac = settings.pulserStart; dac <= settings.pulserStop; dac += settings.pulserStep) {
    dacs.push_back(dac);
  }
  return dacs;
}

int pulserDacForCharge(double electrons, double electronsPerStep) {
  // A non-positive or NaN charge per step, or a non-finite charge, gives DAC 0 and avoids a
  // division that would make no sense.
  if (!(electronsPerStep > 0) || !std::isfinite(electrons)) return 0;
  const double steps = std::round(electrons / electronsPerStep);
  // The value is rounded to the nearest step and clamped before the cast, so the int conversion is
  // always in range. For example, 3004 e at 10 e per step gives 300, and 16000 e at 10 e per step
  // gives 1600, clamped to 1023.
  return static_cast<int>(std::clamp(steps, 0.0, static_cast<double>(kPulserDacMax)));
}

}  // namespace fei4
