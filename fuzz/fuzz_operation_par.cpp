// Any operation parameter file, however malformed, is read to its end with
// result 0 and can be printed: never a crash, a hang or memory out of bounds.
#include <cstdint>
#include <sstream>

#include "comm/GlobalConfig.h"
#include "daq/Operation.h"
#include "fuzz/FuzzSupport.h"

using fuzzsupport::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  GlobalConfig::get()->mVerbosity = VerbosityLevel::kProgress;  // the parameter block is printed too
  const fuzzsupport::MemoryFile file(data, size);
  Operation operation;
  require(operation.readOperationPar(file.path()) == 0, "a readable file is read with result 0");
  require((operation.mStatus & Operation::kParametersRead) != 0, "parameters marked as read");
  std::ostringstream sink;
  operation.printOperationPar(sink);
  return 0;
}
