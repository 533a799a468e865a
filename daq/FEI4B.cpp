#include "daq/FEI4B.h"

#include "chip/RegisterMap.h"

FEI4_MODEL_BEGIN

static_assert(FEI4B::kRegisterCount == fei4::kRegisterCount, "the field table addresses this very image");

namespace {

// A negative number becomes a large unsigned one, so one comparison rejects
// both ends of the range.
bool isRegisterNumber(int reg) { return static_cast<unsigned int>(reg) < FEI4B::kRegisterCount; }

}  // namespace

FEI4B::FEI4B() : FEI4B(0, false) {}

FEI4B::FEI4B(int chipID, bool enabled) : mChipID(chipID), mEnabled(enabled), mRegisters{} {}

void FEI4B::setRegister(int reg, unsigned int value) {
  if (isRegisterNumber(reg)) mRegisters[reg] = value;
}

unsigned int FEI4B::getRegister(int reg) const { return isRegisterNumber(reg) ? mRegisters[reg] : 0u; }

void FEI4B::resetRegister() {
  for (unsigned int& value : mRegisters) value = 0;
}

int FEI4B::getField(std::string_view name, unsigned int& value) const {
  const fei4::RegisterField* field = fei4::findRegisterField(name);
  if (field == nullptr) return -1;
  value = fei4::fieldValue(*field, mRegisters);
  return 0;
}

int FEI4B::setField(std::string_view name, unsigned int value) {
  const fei4::RegisterField* field = fei4::findRegisterField(name);
  if (field == nullptr || !fei4::fieldFits(*field, value)) return -1;
  fei4::setFieldValue(*field, mRegisters, value);
  return 0;
}

FEI4_MODEL_END
