// One guard per build (see daq/ModelNamespace.h), so that libVantor's FEI4B
// and libOrlith's orlith::FEI4B can both be declared in one translation unit.
#ifdef FEI4_MODEL_ORLITH
#ifndef STANDALONE_FEI4B_H
#define STANDALONE_FEI4B_H
#define FEI4_DECLARE_FEI4B
#endif
#else
#ifndef DAQ_FEI4B_H
#define DAQ_FEI4B_H
#define FEI4_DECLARE_FEI4B
#endif
#endif

#ifdef FEI4_DECLARE_FEI4B
#undef FEI4_DECLARE_FEI4B

#include <string_view>

#include "daq/ModelNamespace.h"

FEI4_MODEL_BEGIN

// Register image of one FE-I4B front-end chip: registers 0 to 35, each a full
// 32-bit value stored as given. Register numbers outside 0..35 are tolerated:
// a write is dropped and a read gives 0.
class FEI4B {
 public:
  static constexpr int kRegisterCount = 36;

  FEI4B();
  FEI4B(int chipID, bool enabled);

  void setRegister(int reg, unsigned int value);
  unsigned int getRegister(int reg) const;
  void resetRegister();

  // Named access through the FE-I4B register field table
  // (chip/RegisterMap.h): a field name or alias, any case. 0 when done; -1
  // for an unknown name or, on a write, a value wider than the field, and
  // then nothing changes. A write changes only the field's bits.
  int getField(std::string_view name, unsigned int& value) const;
  int setField(std::string_view name, unsigned int value);

  int mChipID;
  bool mEnabled;
  unsigned int mRegisters[kRegisterCount];
};

FEI4_MODEL_END

#endif
