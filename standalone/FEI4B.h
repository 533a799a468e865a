// libOrlith's build of the detector model: orlith::FEI4B, declared by the
// shared header in namespace orlith.
#define FEI4_MODEL_ORLITH
#include "daq/FEI4B.h"
#undef FEI4_MODEL_ORLITH
