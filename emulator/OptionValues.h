#ifndef EMULATOR_OPTIONVALUES_H
#define EMULATOR_OPTIONVALUES_H

#include <string>

// Reading and writing the numbers of the emulator's command-line options.

// A finite decimal number from low to high, the whole text; false (value
// untouched) otherwise.
bool parseRealOption(const std::string& text, double low, double high, double& value);
// The shortest readable form ("%g"), for messages and the start lines.
std::string shortNumber(double value);

#endif
