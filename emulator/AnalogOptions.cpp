/*
 * Parses the analog-model command-line options into an AnalogSettings and builds one summary line
 * from the result. The table kRealOptions pairs each real-valued flag with a member pointer and an
 * upper bound, so parseAnalogOption handles those four in one loop, while --noisy-pixel, --seed
 * and --chip-calibration have their own parsing. A bad value sets the error string but the
 * function still returns true, so a caller can tell "not an analog option" (false) from "analog
 * option with a bad value" (true with error). Calibrations build up per channel, and later options
 * for one channel start from the earlier values.
 */
#include "emulator/AnalogOptions.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "emulator/OptionValues.h"

const char kAnalogOptionsUsage[] =
    "  --threshold-mean E   pixel threshold mean in electrons, every TDAC at 16 and\n"
    "                       the start-up global DACs (default 3000)\n"
    "  --threshold-sigma E  pixel-to-pixel threshold spread in electrons (default 150)\n"
    "  --noise E            noise of every analog injection in electrons (default 100)\n"
    "  --noise-hits RATE    random hits per pixel per trigger (default 0)\n"
    "  --noisy-pixel C:R    pixel (column 1-80, row 1-336) that fires once on every\n"
    "                       trigger, in a random crossing of the window (repeatable)\n"
    "  --seed N             seed of the pixels' thresholds and of all noise (default 1)\n"
    "  --chip-calibration CH:KEY=V,...  the charge calibration of the chip on\n"
    "                       channel CH: cinj_small and cinj_large (fF, default 1.9\n"
    "                       and 3.8), slope (mV per PlsrDAC step, default 1.5),\n"
    "                       offset (mV, default 0); keys left out keep the default\n";

namespace {

// A real-valued option: its flag, the AnalogSettings member it fills through a member pointer, and
// the largest value accepted. The lowest accepted value is 0 for every entry, as passed in
// parseAnalogOption.
struct RealOption {
  const char* name;
  double AnalogSettings::*field;
  double high;
};

// Each bound here becomes the high limit given to parseRealOption and is quoted in the error text.
const RealOption kRealOptions[] = {{"--threshold-mean", &AnalogSettings::thresholdMean, 1e6},
                                   {"--threshold-sigma", &AnalogSettings::thresholdSigma, 1e5},
                                   {"--noise", &AnalogSettings::noise, 1e5},
                                   {"--noise-hits", &AnalogSettings::noiseHitsPerTrigger, 1}};

// "CH:key=value,key=value": one chip's calibration truth.
bool parseCalibration(const std::string& text, AnalogSettings& analog, std::string& error) {
  // Shared error text for a malformed channel part or an unknown key.
  const std::string usage = "--chip-calibration takes CHANNEL:KEY=VALUE,... with the keys cinj_small, "
                            "cinj_large, slope and offset";
  const std::size_t colon = text.find(':');
  char* end = nullptr;
  errno = 0;
  // The channel is parsed only when a colon exists. strtol must stop exactly at the colon, so
  // '3x:slope=2', an empty channel before the colon, overflow (errno) and channels outside 0-63
  // all fail.
  const long channel = colon == std::string::npos ? -1 : std::strtol(text.c_str(), &end, 10);
  if (colon == 0 || colon == std::string::npos || errno != 0 || end != text.c_str() + colon || channel < 0 ||
      channel > 63)
    return error = usage + " (a channel 0-63 first), not '" + text + "'", false;
  // Starts from this channel's earlier calibration, if any, so a second option for the same
  // channel changes only the keys it names instead of resetting the rest to defaults.
  ChipCalibration calibration = analog.calibrations.count(static_cast<int>(channel))
                                    ? analog.calibrations[static_cast<int>(channel)]
                                    : ChipCalibration{};
  std::size_t at = colon + 1;
  // Walks the comma-separated pairs. After the last pair, at becomes size + 1 and the loop ends.
  // An empty pair, as in '3:' or a trailing comma in '3:slope=2,', has an empty key that matches
  // no name and fails.
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string pair = text.substr(at, comma - at);
    const std::size_t eq = pair.find('=');
    const std::string key = pair.substr(0, eq);
    double value = 0;
    // A pair without '=' or with nothing after it gives an empty number, which counts as not
    // numeric.
    const std::string number = eq == std::string::npos ? "" : pair.substr(eq + 1);
    errno = 0;
    const double parsed = number.empty() ? 0 : std::strtod(number.c_str(), &end);
    // strtod must use up the whole text and give a finite value, so '2mV', 'nan' and 'inf' are
    // refused, and an out-of-range value fails through errno.
    const bool numeric = !number.empty() && errno == 0 && *end == '\0' && std::isfinite(parsed);
    value = parsed;
    struct Key {
      const char* name;
      double ChipCalibration::*field;
      double low, high;
    };
    // The allowed range of each key. The slope has a positive floor while the offset may be
    // negative.
    static const Key kKeys[] = {{"cinj_small", &ChipCalibration::smallCapacitor_fF, 0, 100},
                                {"cinj_large", &ChipCalibration::largeCapacitor_fF, 0, 100},
                                {"slope", &ChipCalibration::pulserSlope_mV, 0.001, 100},
                                {"offset", &ChipCalibration::pulserOffset_mV, -1000, 1000}};
    const Key* found = nullptr;
    for (const Key& k : kKeys)
      if (key == k.name) found = &k;
    // An unknown key stops parsing at once. Pairs already read are not stored, because the
    // calibration is written back only after the loop.
    if (found == nullptr) return error = usage + ", not '" + pair + "'", false;
    // A key that is known but has a missing, non-numeric or out-of-range value is reported with
    // that key's own range, e.g. "slope takes a number from 0.001 to 100".
    if (!numeric || value < found->low || value > found->high) {
      char range[64];
      std::snprintf(range, sizeof range, "%g to %g", found->low, found->high);
      return error = "--chip-calibration: " + key + " takes a number from " + range + ", not '" + number + "'",
             false;
    }
    calibration.*(found->field) = value;
    at = comma + 1;
  }
  // Reached only when every pair passed, so a single bad pair leaves the channel's stored
  // calibration as it was.
  analog.calibrations[static_cast<int>(channel)] = calibration;
  return true;
}

// Signs are refused before strtoull, because strtoull accepts a leading minus and negates the
// result in unsigned arithmetic: '-1' would become the largest value. Overflow (ERANGE) and
// trailing text also fail. On failure value is left untouched.
bool parseSeed(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = parsed;
  return true;
}

}  // namespace

// Must name exactly the options parseAnalogOption accepts, so a caller can route a flag here
// before it parses the value.
bool isAnalogOption(const std::string& name) {
  for (const RealOption& option : kRealOptions)
    if (name == option.name) return true;
  return name == "--seed" || name == "--noisy-pixel" || name == "--chip-calibration";
}

bool parseAnalogOption(const std::string& name, const std::string& value, AnalogSettings& analog,
                       std::string& error) {
  for (const RealOption& option : kRealOptions) {
    if (name != option.name) continue;
    // An unreadable or out-of-range value only sets error; the function still returns true because
    // the option itself was recognised.
    if (!parseRealOption(value, 0, option.high, analog.*option.field))
      error = name + " takes a number from 0 to " + shortNumber(option.high) + ", not '" + value + "'";
    return true;
  }
  if (name == "--noisy-pixel") {
    int column = 0, row = 0;
    char end = 0;
    // sscanf returns 3 when anything follows the row, as in '5:10x', and fewer than 2 when a
    // number is missing, so only a value of exactly COLUMN:ROW gives 2.
    if (std::sscanf(value.c_str(), "%d:%d%c", &column, &row, &end) != 2 || column < 1 || column > 80 || row < 1 ||
        row > 336)
      error = "--noisy-pixel takes COLUMN:ROW (1-80:1-336), not '" + value + "'";
    else
      analog.noisyPixels.emplace_back(column, row);
    return true;
  }
  if (name == "--chip-calibration") {
    // Its boolean result is not needed here, because parseCalibration sets error itself whenever
    // it fails.
    parseCalibration(value, analog, error);
    return true;
  }
  if (name != "--seed") return false;
  // Unlike the other options, which return true when recognised, an unknown name reaches this
  // point and returns false above.
  if (!parseSeed(value, analog.seed)) error = "--seed takes a whole number from 0 up, not '" + value + "'";
  return true;
}

std::string describeAnalog(const AnalogSettings& analog) {
  // One 400-byte buffer is used first for the main line and then again for each channel's
  // calibration piece. snprintf cuts off anything longer.
  char text[400];
  // The three pulser figures come from electronsPerPulserStep with its two capacitor flags, and
  // the labels name the (true, false) case "large only" and the (false, true) case "small only".
  std::snprintf(text, sizeof text,
                "pulser: %.1f e per PlsrDAC step with both injection capacitors (%.1f large only, %.1f small "
                "only); thresholds %s e mean, %s e sigma at TDAC 16, %s e per TDAC step; noise %s e; noise "
                "hits %s per pixel per trigger; seed %llu",
                electronsPerPulserStep(true, true), electronsPerPulserStep(true, false),
                electronsPerPulserStep(false, true), shortNumber(analog.thresholdMean).c_str(),
                shortNumber(analog.thresholdSigma).c_str(), shortNumber(analog.tdacStep()).c_str(),
                shortNumber(analog.noise).c_str(), shortNumber(analog.noiseHitsPerTrigger).c_str(),
                static_cast<unsigned long long>(analog.seed));
  std::string line = text;
  // Only the number of noisy pixels is shown, not their positions.
  if (!analog.noisyPixels.empty()) line += "; " + std::to_string(analog.noisyPixels.size()) + " noisy pixels";
  // Only channels given a --chip-calibration appear here; the rest use the defaults named in the
  // usage text.
  for (const auto& [channel, c] : analog.calibrations) {
    std::snprintf(text, sizeof text,
                  "; channel %d: injection capacitors %s fF small, %s fF large, pulser %s mV per step + %s mV "
                  "(%.1f e per step with both)",
                  channel, shortNumber(c.smallCapacitor_fF).c_str(), shortNumber(c.largeCapacitor_fF).c_str(),
                  shortNumber(c.pulserSlope_mV).c_str(), shortNumber(c.pulserOffset_mV).c_str(),
                  c.charge(1, true, true) - c.charge(0, true, true));
    line += text;
  }
  return line;
}
