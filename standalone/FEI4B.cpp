// libOrlith's build of FEI4B: the very source of libVantor's, compiled in
// namespace orlith.
#define FEI4_MODEL_ORLITH
#include "daq/FEI4B.cpp"
