#ifndef SCAN_PLOTTER_H
#define SCAN_PLOTTER_H

#include <chrono>
#include <string>

#include "chip/Result.h"

namespace fei4 {

// Where fei4plot.py is: beside the running program, in the installed
// share/fei4readout folder, or in the source tree this library was built
// from. Empty when none of them holds it.
std::string findPlotScript();

// The command that draws the pictures of a result file, for the operator
// to run by hand.
std::string plotCommand(const std::string& resultFile);

// Runs fei4plot.py over a result file (PNGs appear beside it), waiting at
// most `timeout`. Fails with the command to run by hand when the script or
// the Python interpreter is missing, and with the reason when it fails.
Result plotResultFile(const std::string& resultFile,
                      std::chrono::milliseconds timeout = std::chrono::seconds(300));

}  // namespace fei4

#endif
