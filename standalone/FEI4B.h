#ifndef STANDALONE_FEI4B_H
#define STANDALONE_FEI4B_H

#include <string>
#include <string_view>

// libOrlith's build of the chip register image: the members of libVantor's
// FEI4B (daq/FEI4B.h), in namespace orlith.
namespace orlith {

class FEI4B {
#include "daq/FEI4BMembers.inc"
};

}  // namespace orlith

#endif
