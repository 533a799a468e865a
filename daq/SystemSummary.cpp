// libVantor's summary of the detector; libOrlith's is in standalone/System.cpp.
#include <ostream>

#include "daq/ModelBuild.h"

void System::print(std::ostream& os) {
  os << std::endl;
  os << " *-----------------------------*" << std::endl;
  os << "      System construction" << std::endl;
  os << "  -----------------------------" << std::endl;
  printSystemCounts(os, *this);
  os << " *-----------------------------*" << std::endl;
  os << std::endl;
}
