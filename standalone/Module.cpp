// libOrlith's build of Module: the very source of libVantor's, compiled in
// namespace orlith.
#define FEI4_MODEL_ORLITH
#include "daq/Module.cpp"
