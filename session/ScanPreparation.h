#ifndef SESSION_SCANPREPARATION_H
#define SESSION_SCANPREPARATION_H

#include <memory>

#include "session/LinkScanTarget.h"
#include "session/Session.h"

namespace fei4 {

// Whether the chips are brought up before a scan: fei4ctl does, a Python
// caller brings them up itself.
enum class ScanBringup { kFirst, kLeftToCaller };

// A chip made ready for a scan over the session's board: brought up (when
// asked), a scan target made, and the session's image of the chip's
// configuration written to it (the latches hold what the image says only
// once written).
Result prepareScan(Session& session, const ChipRef& chip, ScanBringup bringup,
                   std::unique_ptr<LinkScanTarget>& target);

}  // namespace fei4

#endif
