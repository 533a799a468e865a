#ifndef SESSION_PULSERCHARGE_H
#define SESSION_PULSERCHARGE_H

// The charge an analog injection puts into a pixel, in electrons, from the
// pulser DAC (PlsrDAC) value. Chip facts: the injection capacitors are
// 3.8 fF and 1.9 fF, the pulser steps 1.5 mV per PlsrDAC step; injections
// go through both capacitors.
#include <cmath>

namespace fei4 {

constexpr double kLargeCapacitorF = 3.8e-15;
constexpr double kSmallCapacitorF = 1.9e-15;
constexpr double kPulserStepV = 1.5e-3;
constexpr double kElementaryCharge = 1.602176634e-19;

constexpr double electronsPerPulserStep() {
  return (kLargeCapacitorF + kSmallCapacitorF) * kPulserStepV / kElementaryCharge;
}

// The pulser DAC value nearest to a charge in electrons.
inline long pulserDacOfCharge(double electrons) { return std::lround(electrons / electronsPerPulserStep()); }

}  // namespace fei4

#endif
