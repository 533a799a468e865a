// Named access to the register image through the FE-I4B field table. Kept
// apart from FEI4B.cpp so that the delivered object FEI4B.o stands on its own
// and needs nothing of the chip layer. Compiled into both libraries, see
// daq/ModelBuild.h.
#include "daq/ModelBuild.h"

#include "chip/RegisterMap.h"

FEI4_MODEL_BEGIN

static_assert(FEI4B::kRegisterCount == fei4::kRegisterCount, "the field table addresses this very image");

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
