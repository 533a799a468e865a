#ifndef SESSION_CHARGECALIBRATION_H
#define SESSION_CHARGECALIBRATION_H

#include <string>
#include <vector>

namespace fei4 {

// Which injection capacitors a charge injection connects (the pixels'
// LCap and SCap latches).
enum class Capacitors { kSmall, kLarge, kBoth };

const char* capacitorsName(Capacitors capacitors);
// "small", "large" or "both"; false for anything else.
bool parseCapacitors(const std::string& text, Capacitors& capacitors);

// One chip's charge calibration: the injection capacitances and the
// pulser's voltage per PlsrDAC step. Every electron figure of the host is
// computed from these, so that a chip measured on a probe station gives
// its own numbers instead of the nominal ones.
struct ChargeCalibration {
  double smallCapacitanceFf = 1.9;  // SCap, nominal
  double largeCapacitanceFf = 3.8;  // LCap, nominal
  double pulserSlopeMv = 1.5;       // mV per PlsrDAC step
  double pulserOffsetMv = 0.0;      // mV at PlsrDAC 0

  double capacitanceFf(Capacitors capacitors) const;
  // The charge a PlsrDAC value injects, in electrons.
  double electrons(int pulserDac, Capacitors capacitors) const;
  // The PlsrDAC value whose charge is nearest to electrons (not clamped:
  // the caller checks it against the pulser's range).
  long pulserDacFor(double electrons, Capacitors capacitors) const;
};

// The calibration file: "Key value" lines ("##" starts a comment), keys
// CInjSmall_fF, CInjLarge_fF, PulserSlope_mV, PulserOffset_mV; a key left
// out keeps the nominal value. problems gets "file:line: why" entries.
ChargeCalibration parseChargeCalibration(const std::string& text, const std::string& fileName,
                                         std::vector<std::string>& problems);
std::string formatChargeCalibration(const ChargeCalibration& calibration);

}  // namespace fei4

#endif
