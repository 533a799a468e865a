#ifndef DAQ_MODULE_H
#define DAQ_MODULE_H

#include <map>
#include <memory>

#include "daq/FEI4B.h"

// libVantor's build of the detector module, in the global namespace.
// libOrlith's is orlith::Module (standalone/Module.h).
class Module {
#include "daq/ModuleMembers.inc"
};

#endif
