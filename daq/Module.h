// One guard per build (see daq/ModelNamespace.h), so that libVantor's Module
// and libOrlith's orlith::Module can both be declared in one translation unit.
#ifdef FEI4_MODEL_ORLITH
#ifndef STANDALONE_MODULE_H
#define STANDALONE_MODULE_H
#define FEI4_DECLARE_MODULE
#endif
#else
#ifndef DAQ_MODULE_H
#define DAQ_MODULE_H
#define FEI4_DECLARE_MODULE
#endif
#endif

#ifdef FEI4_DECLARE_MODULE
#undef FEI4_DECLARE_MODULE

#include <map>
#include <memory>

#include "daq/FEI4B.h"
#include "daq/ModelNamespace.h"

FEI4_MODEL_BEGIN

// A detector module and the chips it owns. Chips are keyed by their position
// 0, 1, ... in the list given to createChips, not by their chip identifier;
// register access through the module addresses a chip by that position. An
// absent position raises std::out_of_range ("map::at").
class Module {
 public:
  Module();
  Module(int moduleID, bool enabled);
  ~Module();

  // Replaces the chips by one new, enabled chip per entry of the first n
  // identifiers of chipIDs, at positions 0..n-1.
  void createChips(int* chipIDs, int n);
  // Releases every chip; mChipCount keeps its value.
  void removeChips();

  unsigned int getRegister(int chip, int reg) const;
  void setRegister(int chip, int reg, unsigned int value);

  int mModuleID;
  bool mEnabled;
  int mChipCount;
  std::map<int, std::unique_ptr<FEI4B>> mChips;
};

FEI4_MODEL_END

#endif
