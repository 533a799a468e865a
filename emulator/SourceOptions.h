#ifndef EMULATOR_SOURCEOPTIONS_H
#define EMULATOR_SOURCEOPTIONS_H

#include <string>

#include "emulator/ParticleSource.h"

// The command-line options of the particle source and the board's clock.
extern const char kSourceOptionsUsage[];

struct SourceOptions {
  SourceSettings source;
  std::string truthFile;
  // "commands" (time moves with the command bits), "wall" (40 MHz of wall
  // time) or empty: wall with a source, commands without.
  std::string clock;

  bool freeRunningClock() const { return clock == "wall" || (clock.empty() && source.active()); }
};

bool isSourceOption(const std::string& name);
// Takes one option with its value; `error` set when the value does not fit.
void parseSourceOption(const std::string& name, const std::string& value, SourceOptions& options,
                       std::string& error);
// One line for the start, empty without a source.
std::string describeSource(const SourceOptions& options);

#endif
