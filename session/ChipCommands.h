#ifndef SESSION_CHIPCOMMANDS_H
#define SESSION_CHIPCOMMANDS_H

#include <string>

#include "chip/Result.h"

class DaqController;

namespace fei4 {

// Single chip commands.
enum class ChipCommand {
  kRunMode,
  kConfMode,
  kGlobalReset,
  kGlobalPulse,
  kBunchCounterReset,
  kEventCounterReset,
  kCalibrationPulse
};

// The widest global pulse: the 6-bit field of the FE-I4B command.
constexpr int kMaxPulseWidth = 63;

// What a message calls the command ("global reset").
const char* chipCommandText(ChipCommand command);

// A command by the name fei4ctl's send and Python's Board.send take: "run",
// "conf", "reset", "pulse", "bcr", "ecr", "cal". With widthAllowed,
// "pulse=WIDTH" names a pulse and its width too (width is 0 otherwise).
Result chipCommandOf(const std::string& text, bool widthAllowed, ChipCommand& command, int& width);

// The library controller's operation of a chip command, for the board
// implementations; wireChip is what the link's commands carry (the chip ID or
// the board channel).
void issueChipCommand(DaqController& daq, int wireChip, ChipCommand command, int width);

}  // namespace fei4

#endif
