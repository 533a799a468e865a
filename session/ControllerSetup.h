#ifndef SESSION_CONTROLLERSETUP_H
#define SESSION_CONTROLLERSETUP_H

// What both board implementations do first with the library controller
// beneath them: connect it.
#include "session/Settings.h"

class DaqController;

namespace fei4 {

// Initialises the controller, points both links at the board with the reply
// time-out, and opens them: the controller's configure() result (0 when its
// link is up).
int connectController(DaqController& daq, const BoardAddress& address);

}  // namespace fei4

#endif
