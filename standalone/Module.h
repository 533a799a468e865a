#ifndef STANDALONE_MODULE_H
#define STANDALONE_MODULE_H

#include <map>
#include <memory>

#include "standalone/FEI4B.h"

// libOrlith's build of the detector module: the members of libVantor's
// Module (daq/Module.h), in namespace orlith.
namespace orlith {

class Module {
#include "daq/ModuleMembers.inc"
};

}  // namespace orlith

#endif
