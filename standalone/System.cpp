// libOrlith's build of System: the very source of libVantor's, compiled in
// namespace orlith, plus this library's own summary format.
#define FEI4_MODEL_ORLITH
#include "daq/System.cpp"

#include <iostream>

namespace orlith {

void System::print() {
  std::cout << " -------------------------------" << std::endl;
  std::cout << "       System construction      " << std::endl;
  std::cout << " -------------------------------" << std::endl;
  printCounts(std::cout, *this);
  std::cout << std::endl;
}

}  // namespace orlith
