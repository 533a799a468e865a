/*
 * Converts between PlsrDAC values and injected charge in electrons from a chip's two injection
 * capacitances and its pulser slope and offset, and reads and writes those four numbers as a "Key
 * value" text file. One key table ties each file key to its struct member and says whether zero or
 * negative values are allowed, so parsing and formatting share one set of keys in one order.
 * Parsing records one problem for each bad line and goes on, so a missing or rejected key keeps
 * its nominal value.
 */
#include "session/ChargeCalibration.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "text/TokenLines.h"

namespace fei4 {

namespace {

// One electron's charge in units of fF * mV.
constexpr double kElectronFfMv = 0.1602176634;

struct CalibrationKey {
  const char* name;
  // A pointer to a member, so that the same entry can both set the value when parsing and read it
  // when formatting.
  double ChargeCalibration::*member;
  bool mayBeZero;
};

// Only the offset may be zero or negative; every other key must be strictly positive.
constexpr CalibrationKey kKeys[] = {
    {"CInjSmall_fF", &ChargeCalibration::smallCapacitanceFf, false},
    {"CInjLarge_fF", &ChargeCalibration::largeCapacitanceFf, false},
    {"PulserSlope_mV", &ChargeCalibration::pulserSlopeMv, false},
    {"PulserOffset_mV", &ChargeCalibration::pulserOffsetMv, true},
};

}  // namespace

const char* capacitorsName(Capacitors capacitors) {
  switch (capacitors) {
    case Capacitors::kSmall:
      return "small";
    case Capacitors::kLarge:
      return "large";
    case Capacitors::kBoth:
      break;
  }
  // kBoth, and any value outside the enum, is named "both".
  return "both";
}

bool parseCapacitors(const std::string& text, Capacitors& capacitors) {
  for (Capacitors choice : {Capacitors::kSmall, Capacitors::kLarge, Capacitors::kBoth}) {
    if (text == capacitorsName(choice)) {
      capacitors = choice;
      return true;
    }
  }
  return false;
}

double ChargeCalibration::capacitanceFf(Capacitors capacitors) const {
  switch (capacitors) {
    case Capacitors::kSmall:
      return smallCapacitanceFf;
    case Capacitors::kLarge:
      return largeCapacitanceFf;
    case Capacitors::kBoth:
      break;
  }
  // Both capacitors together add up: nominally 1.9 + 3.8 = 5.7 fF.
  return smallCapacitanceFf + largeCapacitanceFf;
}

double ChargeCalibration::electrons(int pulserDac, Capacitors capacitors) const {
  // For example, PlsrDAC 100 on both nominal capacitors gives 5.7 fF * (0 + 1.5 * 100) mV / 0.1602
  // ≈ 5336 electrons.
  return capacitanceFf(capacitors) * (pulserOffsetMv + pulserSlopeMv * pulserDac) / kElectronFfMv;
}

long ChargeCalibration::pulserDacFor(double charge, Capacitors capacitors) const {
  // This is the charge of one PlsrDAC step: nominally 1.9 * 1.5 / 0.1602 ≈ 17.8 electrons on the
  // small capacitor.
  const double perStep = capacitanceFf(capacitors) * pulserSlopeMv / kElectronFfMv;
  const double atZero = electrons(0, capacitors);
  // This inverts electrons() and rounds to the nearest step. For example, 1000 electrons on the
  // small capacitor with zero offset gives 1000 / 17.8 ≈ 56.2, so 56; a charge below the offset
  // gives a negative result.
  return std::lround((charge - atZero) / perStep);
}

ChargeCalibration parseChargeCalibration(const std::string& text, const std::string& fileName,
                                         std::vector<std::string>& problems) {
  ChargeCalibration calibration;
  const auto lines = splitTokenLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& tokens = lines[i];
    // Empty lines and lines whose first token starts with "##" are skipped without a problem.
    if (tokens.empty() || tokens[0].rfind("##", 0) == 0) continue;
    // The entry's position in splitTokenLines's result, counted from 1, is given as the line
    // number.
    const std::string where = fileName + ":" + std::to_string(i + 1) + ": ";
    const CalibrationKey* key = nullptr;
    for (const CalibrationKey& candidate : kKeys)
      if (tokens[0] == candidate.name) key = &candidate;
    if (key == nullptr) {
      problems.push_back(where + "unknown key \"" + tokens[0] + "\"");
      continue;
    }
    // A trailing comment is accepted only as the third token; any other extra token makes the line
    // a problem.
    const bool commentFollows = tokens.size() > 2 && tokens[2].rfind("##", 0) == 0;
    if (tokens.size() < 2 || (tokens.size() > 2 && !commentFollows)) {
      problems.push_back(where + tokens[0] + " takes one number");
      continue;
    }
    // errno is cleared so that an out-of-range value from strtod (ERANGE) can be told apart from
    // an earlier error.
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(tokens[1].c_str(), &end);
    // The whole token must be used up, so "1.9x" fails; "inf" and "nan" are refused as not finite.
    const bool number = end != tokens[1].c_str() && *end == '\0' && errno == 0 && std::isfinite(value);
    if (!number || (key->mayBeZero ? false : value <= 0.0)) {
      problems.push_back(where + tokens[0] + " must be a " +
                         (key->mayBeZero ? "finite number" : "positive number") + ", not \"" + tokens[1] + "\"");
      continue;
    }
    // The value is stored only after every check has passed; a rejected line leaves the earlier
    // value in place.
    calibration.*(key->member) = value;
  }
  return calibration;
}

std::string formatChargeCalibration(const ChargeCalibration& calibration) {
  std::ostringstream out;
  // Six significant digits, so that the nominal values print as "1.9" or "3.8" and parse back to
  // the same value.
  out.precision(6);
  // The heading lines start with "##", so that parseChargeCalibration skips them when the output
  // is read back.
  out << "## Charge calibration of one FE-I4B: injection capacitances and the pulser's\n"
         "## voltage per PlsrDAC step. charge [e] = C [fF] * (offset + slope * PlsrDAC) [mV] / 0.1602\n";
  for (const CalibrationKey& key : kKeys) out << key.name << ' ' << calibration.*(key.member) << '\n';
  return out.str();
}

}  // namespace fei4
