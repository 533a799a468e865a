// libOrlith's summary of the detector, the one part of its detector model
// that is not compiled from the daq/ sources (see daq/ModelBuild.h).
#include "standalone/System.h"

#include <iostream>

#include "daq/ModelBuild.h"

namespace orlith {

void System::print() {
  std::cout << " -------------------------------" << std::endl;
  std::cout << "       System construction      " << std::endl;
  std::cout << " -------------------------------" << std::endl;
  printSystemCounts(std::cout, *this);
  std::cout << std::endl;
}

}  // namespace orlith
