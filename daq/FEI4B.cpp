// Compiled into both libraries, see daq/ModelBuild.h.
#include "daq/ModelBuild.h"

#include <algorithm>
#include <iterator>

// Constants only: FEI4B.o needs nothing of the chip layer at link time.
#include "chip/PixelLayout.h"

FEI4_MODEL_BEGIN

namespace {

// A negative number becomes a large unsigned one, so one comparison rejects
// both ends of the range.
bool isRegisterNumber(int reg) { return static_cast<unsigned int>(reg) < FEI4B::kRegisterCount; }

}  // namespace

FEI4B::FEI4B() : FEI4B(0, false) {}

FEI4B::FEI4B(int chipID, bool enabled) : mChipID(chipID), mEnabled(enabled), mRegisters{} {
  std::fill(std::begin(mPixelLatches), std::end(mPixelLatches), fei4::kDefaultPixelLatches);
}

void FEI4B::setRegister(int reg, unsigned int value) {
  if (isRegisterNumber(reg)) mRegisters[reg] = value;
}

unsigned int FEI4B::getRegister(int reg) const { return isRegisterNumber(reg) ? mRegisters[reg] : 0u; }

void FEI4B::resetRegister() {
  for (unsigned int& value : mRegisters) value = 0;
}

FEI4_MODEL_END
