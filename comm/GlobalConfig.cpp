#include "comm/GlobalConfig.h"

GlobalConfig* GlobalConfig::sConfig = nullptr;

GlobalConfig::GlobalConfig() : mVerbosity(VerbosityLevel::kProgress) {}

GlobalConfig::~GlobalConfig() = default;

GlobalConfig* GlobalConfig::get() {
  if (sConfig == nullptr) {
    // A function-local static: created on the first call, alive until the
    // process ends, and its destructor does nothing.
    static GlobalConfig instance;
    sConfig = &instance;
  }
  return sConfig;
}
