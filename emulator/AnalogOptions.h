#ifndef EMULATOR_ANALOGOPTIONS_H
#define EMULATOR_ANALOGOPTIONS_H

#include <string>

#include "emulator/Injection.h"

// The command-line options of the pixels' analog behaviour.
extern const char kAnalogOptionsUsage[];

bool isAnalogOption(const std::string& name);

// Takes one option of the analog model with its value. Returns false when
// `name` is none of them; true when it is, with `error` set if the value
// does not fit.
bool parseAnalogOption(const std::string& name, const std::string& value, AnalogSettings& analog,
                       std::string& error);

// One line for the start: the charge per pulser step and the settings.
std::string describeAnalog(const AnalogSettings& analog);

#endif
