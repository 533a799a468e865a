#include "chip/StartupSequence.h"

#include <iterator>

namespace fei4 {

namespace {

std::vector<RegisterValue> thresholdFirstEncodingOn() {
  std::vector<RegisterValue> writes{kThresholdFirst};
  for (const RegisterValue& reg : kStartupImage) {
    writes.push_back(reg.address == kEncodingOnRegister29.address ? kEncodingOnRegister29 : reg);
  }
  return writes;
}

}  // namespace

std::vector<RegisterValue> startupWrites(StartupSequence sequence) {
  switch (sequence) {
    case StartupSequence::kImage:
      return {std::begin(kStartupImage), std::end(kStartupImage)};
    case StartupSequence::kThresholdFirstEncodingOn:
      return thresholdFirstEncodingOn();
    case StartupSequence::kThresholdFirstOnly:
      return {kThresholdFirst, kStartupImage[0]};
  }
  return {};
}

}  // namespace fei4
