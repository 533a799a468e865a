#ifndef DAQ_MODELBUILD_H
#define DAQ_MODELBUILD_H

// For the sources of the detector model only (daq/FEI4B.cpp, Module.cpp,
// System.cpp). The build compiles them twice: into libVantor as they stand,
// in the global namespace, and into libOrlith with FEI4_MODEL_NAMESPACE
// defined as orlith and FEI4_MODEL_HEADER naming the header that declares
// that build's classes (both set by standalone/CMakeLists.txt, so that this
// layer never includes a header of the one above it). Inside
// FEI4_MODEL_BEGIN ... FEI4_MODEL_END the class names find the build's own.

#include <iosfwd>

#ifdef FEI4_MODEL_HEADER
#include FEI4_MODEL_HEADER
#else
#include "daq/System.h"
#endif

#ifdef FEI4_MODEL_NAMESPACE
#define FEI4_MODEL_BEGIN namespace FEI4_MODEL_NAMESPACE {
#define FEI4_MODEL_END }
#else
#define FEI4_MODEL_BEGIN
#define FEI4_MODEL_END
#endif

FEI4_MODEL_BEGIN

// The two count lines that both builds' summaries print; shared by the
// summary sources and exported by neither library.
[[gnu::visibility("hidden")]] void printSystemCounts(std::ostream& os, const System& system);

FEI4_MODEL_END

#endif
