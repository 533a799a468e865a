#include "emulator/AnalogOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

const char kAnalogOptionsUsage[] =
    "  --threshold-mean E   pixel threshold mean in electrons, every TDAC at 16\n"
    "                       (default 3000)\n"
    "  --threshold-sigma E  pixel-to-pixel threshold spread in electrons (default 150)\n"
    "  --noise E            noise of every analog injection in electrons (default 100)\n"
    "  --noise-hits RATE    random hits per pixel per trigger (default 0)\n"
    "  --noisy-pixel C:R    pixel (column 1-80, row 1-336) that fires once on every\n"
    "                       trigger, in a random crossing of the window (repeatable)\n"
    "  --seed N             seed of the pixels' thresholds and of all noise (default 1)\n";

namespace {

struct RealOption {
  const char* name;
  double AnalogSettings::*field;
  double high;
};

const RealOption kRealOptions[] = {{"--threshold-mean", &AnalogSettings::thresholdMean, 1e6},
                                   {"--threshold-sigma", &AnalogSettings::thresholdSigma, 1e5},
                                   {"--noise", &AnalogSettings::noise, 1e5},
                                   {"--noise-hits", &AnalogSettings::noiseHitsPerTrigger, 1}};

bool parseReal(const std::string& text, double high, double& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < 0 || parsed > high) return false;
  value = parsed;
  return true;
}

bool parseSeed(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = parsed;
  return true;
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

bool isAnalogOption(const std::string& name) {
  for (const RealOption& option : kRealOptions)
    if (name == option.name) return true;
  return name == "--seed" || name == "--noisy-pixel";
}

bool parseAnalogOption(const std::string& name, const std::string& value, AnalogSettings& analog,
                       std::string& error) {
  for (const RealOption& option : kRealOptions) {
    if (name != option.name) continue;
    if (!parseReal(value, option.high, analog.*option.field))
      error = name + " takes a number from 0 to " + number(option.high) + ", not '" + value + "'";
    return true;
  }
  if (name == "--noisy-pixel") {
    int column = 0, row = 0;
    char end = 0;
    if (std::sscanf(value.c_str(), "%d:%d%c", &column, &row, &end) != 2 || column < 1 || column > 80 || row < 1 ||
        row > 336)
      error = "--noisy-pixel takes COLUMN:ROW (1-80:1-336), not '" + value + "'";
    else
      analog.noisyPixels.emplace_back(column, row);
    return true;
  }
  if (name != "--seed") return false;
  if (!parseSeed(value, analog.seed)) error = "--seed takes a whole number from 0 up, not '" + value + "'";
  return true;
}

std::string describeAnalog(const AnalogSettings& analog) {
  char text[400];
  std::snprintf(text, sizeof text,
                "pulser: %.1f e per PlsrDAC step with both injection capacitors (%.1f large only, %.1f small "
                "only); thresholds %s e mean, %s e sigma at TDAC 16, %s e per TDAC step; noise %s e; noise "
                "hits %s per pixel per trigger; seed %llu",
                electronsPerPulserStep(true, true), electronsPerPulserStep(true, false),
                electronsPerPulserStep(false, true), number(analog.thresholdMean).c_str(),
                number(analog.thresholdSigma).c_str(), number(analog.tdacStep()).c_str(),
                number(analog.noise).c_str(), number(analog.noiseHitsPerTrigger).c_str(),
                static_cast<unsigned long long>(analog.seed));
  if (analog.noisyPixels.empty()) return text;
  return std::string(text) + "; " + std::to_string(analog.noisyPixels.size()) + " noisy pixels";
}
