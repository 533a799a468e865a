#ifndef STANDALONE_SYSTEM_H
#define STANDALONE_SYSTEM_H

#include <map>
#include <memory>

#include "standalone/Module.h"

// libOrlith's build of the detector: the members of libVantor's System
// (daq/System.h), in namespace orlith, with this library's own summary.
namespace orlith {

class System {
#include "daq/SystemMembers.inc"

  // Detector summary in this library's format, to standard output.
  void print();
};

}  // namespace orlith

#endif
