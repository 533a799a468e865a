#ifndef DAQ_FEI4B_H
#define DAQ_FEI4B_H

#include <string>
#include <string_view>

// libVantor's build of the chip register image, in the global namespace.
// libOrlith's is orlith::FEI4B (standalone/FEI4B.h); both may be declared in
// one translation unit.
class FEI4B {
#include "daq/FEI4BMembers.inc"
};

#endif
