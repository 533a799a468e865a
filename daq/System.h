// One guard per build (see daq/ModelNamespace.h), so that libVantor's System
// and libOrlith's orlith::System can both be declared in one translation unit.
#ifdef FEI4_MODEL_ORLITH
#ifndef STANDALONE_SYSTEM_H
#define STANDALONE_SYSTEM_H
#define FEI4_DECLARE_SYSTEM
#endif
#else
#ifndef DAQ_SYSTEM_H
#define DAQ_SYSTEM_H
#define FEI4_DECLARE_SYSTEM
#endif
#endif

#ifdef FEI4_DECLARE_SYSTEM
#undef FEI4_DECLARE_SYSTEM

#include <iosfwd>
#include <map>
#include <memory>

#include "daq/ModelNamespace.h"
#include "daq/Module.h"

FEI4_MODEL_BEGIN

// The detector: the modules it owns, keyed by module identifier in ascending
// order. Looking up an absent module raises std::out_of_range ("map::at").
class System {
 public:
  System();
  ~System();

  // Replaces every module by one new, enabled module per distinct identifier
  // among the first n of moduleIDs; for a repeated identifier the last wins.
  void createModules(int* moduleIDs, int n);
  void createChips(int module, int* chipIDs, int n);

  int numberOfModules() const;
  // Sum of the recorded chip counts of all modules.
  int numberOfChips() const;
  int numberOfChips(int module) const;

  unsigned int getRegister(int module, int chip, int reg) const;
  void setRegister(int module, int chip, int reg, unsigned int value);

  // Detector summary. libOrlith's build prints its own format to standard
  // output.
#ifdef FEI4_MODEL_ORLITH
  void print();
#else
  void print(std::ostream& os);
#endif

  std::map<int, std::unique_ptr<Module>> mModules;
};

FEI4_MODEL_END

#endif
