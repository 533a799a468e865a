#ifndef DAQ_SYSTEM_H
#define DAQ_SYSTEM_H

#include <iosfwd>
#include <map>
#include <memory>

#include "daq/Module.h"

// libVantor's build of the detector, in the global namespace. libOrlith's is
// orlith::System (standalone/System.h), which differs only in its summary.
class System {
#include "daq/SystemMembers.inc"

  // Detector summary.
  void print(std::ostream& os);
};

#endif
