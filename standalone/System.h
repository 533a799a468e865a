// libOrlith's build of the detector model: orlith::System, declared by the
// shared header in namespace orlith, with print() writing to standard output.
#define FEI4_MODEL_ORLITH
#include "daq/System.h"
#undef FEI4_MODEL_ORLITH
