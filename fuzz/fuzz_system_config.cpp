// Any system configuration file, however malformed, is read to its end with
// result 0 and the layout it yields can be printed: never a crash, a hang or
// memory out of bounds.
#include <cstdint>
#include <sstream>

#include "comm/GlobalConfig.h"
#include "daq/Operation.h"
#include "fuzz/FuzzSupport.h"

using fuzzsupport::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  GlobalConfig::get()->mVerbosity = VerbosityLevel::kProgress;  // the layout is printed after reading
  const fuzzsupport::MemoryFile file(data, size);
  Operation operation;
  require(operation.readSystemConfig(file.path()) == 0, "a readable file is read with result 0");
  require((operation.mStatus & Operation::kSystemDefined) != 0, "system marked as defined");
  std::ostringstream sink;
  operation.mSystem.print(sink);
  return 0;
}
