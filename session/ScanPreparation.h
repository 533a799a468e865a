#ifndef SESSION_SCANPREPARATION_H
#define SESSION_SCANPREPARATION_H

#include <memory>
#include <string>

#include "session/LinkScanTarget.h"
#include "session/Session.h"

namespace fei4 {

// Whether the chip is brought up before a scan when it is not up: fei4ctl
// does, a Python caller brings the chips up itself.
enum class ScanBringup { kWhenNotUp, kLeftToCaller };

// Where the configuration a scan starts from came from, for its summary and
// result file.
struct ScanStart {
  bool broughtUp = false;       // the chip was not up: start-up registers and latches
  bool pixelsFromChip = false;  // latches read back; otherwise the host's written image
  std::string setup;            // the setup folder whose configuration was written first; empty: none
  std::string description() const;
};

// A chip made ready for a scan over the session's board. The scan measures
// the chip as it is: a chip that is up keeps its configuration, read back
// into the session's image (registers, and the pixel latches through the
// shift registers, or what this session wrote when that read-back fails);
// only a chip that is not up is brought up (when asked), and only that chip.
Result prepareScan(Session& session, const ChipRef& chip, ScanBringup bringup,
                   std::unique_ptr<LinkScanTarget>& target, ScanStart& start);

}  // namespace fei4

#endif
