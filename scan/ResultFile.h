#ifndef SCAN_RESULTFILE_H
#define SCAN_RESULTFILE_H

#include <string>

#include "scan/ScanResult.h"
#include "scan/Status.h"

namespace fei4 {

// The library's version as written into result files: the project version
// and, when the build came from a git checkout, its commit.
const char* softwareVersion();

// Writes one scan's result as an HDF5 file (layout in scan/README.md). The
// file appears whole or not at all: it is written beside `path` under a
// temporary name and renamed at the end. An existing file is replaced.
Status writeResultFile(const ScanResult& result, const std::string& path);

}  // namespace fei4

#endif
