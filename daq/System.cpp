// Compiled into both libraries, see daq/ModelBuild.h; each library's
// summary, System::print, has a source of its own.
#include "daq/ModelBuild.h"

#include <ostream>

// printSystemCounts must sit inside the namespace macros so that each build's definition matches
// the hidden declaration in daq/ModelBuild.h.
FEI4_MODEL_BEGIN

void printSystemCounts(std::ostream& os, const System& system) {
  os << "   number of Modules     : " << system.numberOfModules() << std::endl;
  os << "   number of FE-I4 chips : " << system.numberOfChips() << std::endl;
}

System::System() = default;

System::~System() = default;

void System::createModules(int* moduleIDs, int n) {
  // Clearing first makes each call replace the whole detector, chips included; a module ID given
  // twice ends with one module, the later one, and n of 0 or less leaves none.
  mModules.clear();
  for (int i = 0; i < n; ++i) {
    const int id = moduleIDs[i];
    mModules[id] = std::make_unique<Module>(id, true);
  }
}

// at throws std::out_of_range for a module number not created, here and in the other per-module
// calls.
void System::createChips(int module, int* chipIDs, int n) { mModules.at(module)->createChips(chipIDs, n); }

int System::numberOfModules() const { return static_cast<int>(mModules.size()); }

int System::numberOfChips() const {
  int total = 0;
  // The total is the sum of each module's mChipCount.
  for (const auto& entry : mModules) total += entry.second->mChipCount;
  return total;
}

int System::numberOfChips(int module) const { return mModules.at(module)->mChipCount; }

unsigned int System::getRegister(int module, int chip, int reg) const {
  return mModules.at(module)->getRegister(chip, reg);
}

void System::setRegister(int module, int chip, int reg, unsigned int value) {
  mModules.at(module)->setRegister(chip, reg, value);
}

FEI4_MODEL_END
