// libOrlith's build of the detector model: orlith::Module, declared by the
// shared header in namespace orlith.
#define FEI4_MODEL_ORLITH
#include "daq/Module.h"
#undef FEI4_MODEL_ORLITH
