// libOrlith's summary of the detector, the one part of its detector model
// that is not compiled from the daq/ sources (see daq/ModelBuild.h).
#include "standalone/System.h"

#include <sstream>

#include "comm/GlobalConfig.h"
#include "comm/LogSink.h"
#include "daq/ModelBuild.h"

namespace orlith {

// Asked for by the caller, so printed whatever the verbosity, on standard
// output unless the calling thread's sink takes it.
void System::print() {
  std::ostringstream summary;
  summary << " -------------------------------\n";
  summary << "       System construction      \n";
  summary << " -------------------------------\n";
  printSystemCounts(summary, *this);
  summary << '\n';
  logText(VerbosityLevel::kAlways, summary.str());
}

}  // namespace orlith
