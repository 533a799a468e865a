#include "session/ScanPreparation.h"

namespace fei4 {

std::string ScanStart::description() const {
  if (!setup.empty()) return "setup " + setup;
  if (broughtUp) return "start-up image (the chip was not up and was brought up)";
  return pixelsFromChip ? "read back from the chip (registers and pixel latches)"
                        : "registers read back from the chip, pixel latches as this session wrote them";
}

Result prepareScan(Session& session, const ChipRef& chip, ScanBringup bringup,
                   std::unique_ptr<LinkScanTarget>& target, ScanStart& start) {
  start = ScanStart{};
  bool up = false;
  if (Result checked = session.chipIsUp(chip, up); !checked) return checked;
  if (!up) {
    if (bringup == ScanBringup::kLeftToCaller)
      return Result::board("chip " + chipName(chip) + " is not up on " + session.linkEndpoint() +
                           "; bring it up first");
    std::vector<ChipBringup> chips;
    if (Result brought = session.bringup({chip}, chips); !brought) return brought;
    start.broughtUp = true;
  }
  // Registers are known from the read-back or the bring-up; the latches
  // of a chip just brought up are the start-up image this session wrote.
  if (!start.broughtUp) {
    if (Result read = session.readPixelLatches(chip, start.pixelsFromChip); !read) return read;
  }
  return session.scanTarget(chip, target);
}

}  // namespace fei4
