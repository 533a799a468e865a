// Compiled into both libraries, see daq/ModelBuild.h.
#include "daq/ModelBuild.h"

FEI4_MODEL_BEGIN

Module::Module() : Module(0, false) {}

Module::Module(int moduleID, bool enabled) : mModuleID(moduleID), mEnabled(enabled), mChipCount(0) {}

Module::~Module() { removeChips(); }

void Module::createChips(int* chipIDs, int n) {
  removeChips();
  int created = 0;
  for (; created < n; ++created) {
    mChips[created] = std::make_unique<FEI4B>(chipIDs[created], true);
  }
  // The count of chips made, so that a negative n cannot turn the system's
  // chip total negative.
  mChipCount = created;
}

void Module::removeChips() { mChips.clear(); }

unsigned int Module::getRegister(int chip, int reg) const { return mChips.at(chip)->getRegister(reg); }

void Module::setRegister(int chip, int reg, unsigned int value) { mChips.at(chip)->setRegister(reg, value); }

FEI4_MODEL_END
