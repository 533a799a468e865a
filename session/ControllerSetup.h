#ifndef SESSION_CONTROLLERSETUP_H
#define SESSION_CONTROLLERSETUP_H

// What both board implementations do with the library controller beneath
// them: connect it and hand it one chip command.
#include "session/ChipCommands.h"
#include "session/Settings.h"

class DaqController;

namespace fei4 {

// Initialises the controller, points both links at the board with the reply
// time-out, and opens them: the controller's configure() result (0 when its
// link is up).
int connectController(DaqController& daq, const BoardAddress& address);

// The controller operation of a chip command; wireChip is what the link's
// commands carry (the chip ID or the board channel).
void issueChipCommand(DaqController& daq, int wireChip, ChipCommand command, int width);

}  // namespace fei4

#endif
