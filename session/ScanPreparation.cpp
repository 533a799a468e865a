#include "session/ScanPreparation.h"

namespace fei4 {

Result prepareScan(Session& session, const ChipRef& chip, ScanBringup bringup,
                   std::unique_ptr<LinkScanTarget>& target) {
  if (bringup == ScanBringup::kFirst) {
    std::vector<ChipBringup> chips;
    if (Result up = session.bringup(chips); !up) return up;
  }
  if (Result made = session.scanTarget(chip, target); !made) return made;
  ChipConfiguration configuration;
  const Result written = target->readConfiguration(configuration) ? target->writeConfiguration(configuration)
                                                                  : Result::failed("no configuration");
  if (!written) return Result::board("writing the chip's configuration: " + written.message);
  return Result::success();
}

}  // namespace fei4
