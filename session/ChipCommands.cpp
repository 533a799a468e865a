/*
 * Maps chip commands to their short names and message texts through one table, parses a command
 * name with an optional pulse width, and forwards a command to the library controller's matching
 * operation. The table order sets the order of the names listed in an unknown-command message.
 */
#include "session/ChipCommands.h"

#include "daq/DaqController.h"
#include "session/Fields.h"

namespace fei4 {

namespace {

struct NamedCommand {
  const char* name;
  ChipCommand command;
  const char* text;
};

constexpr NamedCommand kCommands[] = {
    {"run", ChipCommand::kRunMode, "run mode"},
    {"conf", ChipCommand::kConfMode, "configuration mode"},
    {"reset", ChipCommand::kGlobalReset, "global reset"},
    {"pulse", ChipCommand::kGlobalPulse, "global pulse"},
    {"bcr", ChipCommand::kBunchCounterReset, "bunch counter reset"},
    {"ecr", ChipCommand::kEventCounterReset, "event counter reset"},
    {"cal", ChipCommand::kCalibrationPulse, "calibration pulse"},
};

// "run, conf, reset, pulse[=WIDTH], bcr, ecr, cal"
std::string commandList(bool widthAllowed) {
  std::string list;
  for (const NamedCommand& named : kCommands) {
    // The names are joined with ", ", and "[=WIDTH]" is added after pulse only when a width may be
    // given.
    list += (list.empty() ? "" : ", ") + std::string(named.name);
    if (widthAllowed && named.command == ChipCommand::kGlobalPulse) list += "[=WIDTH]";
  }
  return list;
}

}  // namespace

const char* chipCommandText(ChipCommand command) {
  for (const NamedCommand& named : kCommands) {
    if (named.command == command) return named.text;
  }
  // A command with no table entry is called "chip command".
  return "chip command";
}

Result chipCommandOf(const std::string& text, bool widthAllowed, ChipCommand& command, int& width) {
  width = 0;
  // Without widthAllowed the whole text is the name, so "pulse=3" is then an unknown command.
  const std::size_t equals = widthAllowed ? text.find('=') : std::string::npos;
  const std::string name = text.substr(0, equals);
  for (const NamedCommand& named : kCommands) {
    // A name given with "=" matches only the global pulse; "run=2", for example, falls through to
    // the unknown-command message.
    if (name != named.name || (equals != std::string::npos && named.command != ChipCommand::kGlobalPulse)) continue;
    command = named.command;
    if (equals == std::string::npos) return Result::success();
    const std::string number = text.substr(equals + 1);
    unsigned long value = 0;
    // The width is accepted up to 0xFFFF here; a value that does not parse and one above that
    // limit both get the same message.
    if (!parseNumber(number, value) || value > 0xFFFF)
      return Result::usage("pulse width '" + number + "' is not a number");
    width = static_cast<int>(value);
    return Result::success();
  }
  return Result::usage("unknown chip command '" + text + "' (" + commandList(widthAllowed) + ")");
}

void issueChipCommand(DaqController& daq, int wireChip, ChipCommand command, int width) {
  switch (command) {
    case ChipCommand::kRunMode: daq.setRunMode(wireChip); return;
    case ChipCommand::kConfMode: daq.setConfMode(wireChip); return;
    case ChipCommand::kGlobalReset: daq.globalReset(wireChip); return;
    case ChipCommand::kGlobalPulse: daq.globalPulse(wireChip, width); return;
    // The counter resets and the calibration pulse take no chip, so wireChip is not passed for
    // them.
    case ChipCommand::kBunchCounterReset: daq.BCReset(); return;
    case ChipCommand::kEventCounterReset: daq.ECReset(); return;
    case ChipCommand::kCalibrationPulse: daq.calPulse(); return;
  }
}

}  // namespace fei4
