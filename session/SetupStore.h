#ifndef SESSION_SETUPSTORE_H
#define SESSION_SETUPSTORE_H

#include <string>

#include "session/ChargeCalibration.h"
#include "session/LinkScanTarget.h"
#include "session/Session.h"
#include "session/Settings.h"

namespace fei4 {

// A session's chips and a setup folder (session/SetupFolder.h) kept in
// step: the folder names the board and layout, its chip files are written
// to a chip before a scan, and a change made to a chip is stored after it
// succeeded, the replaced files kept in the folder's history.

// The folder's operation parameter file and layout for the session; a
// folder that holds no setup is a usage failure saying how to make one.
Result useSetupFolder(const std::string& folder, SessionSettings& settings);

// A new setup folder for the loaded session's board and layout (the layout
// file's text, empty: module 1 with chip 0), every chip at the start-up
// registers, the start-up pixel latches and the nominal calibration.
Result createSetupFolder(Session& session, const std::string& layoutFile, const std::string& folder);

// The chip's stored global and pixel configuration written to it.
Result loadStoredChip(Session& session, const std::string& folder, const ChipRef& chip);

// The chip's calibration file; a bad one is a usage failure naming its lines.
Result storedCalibration(const std::string& folder, const ChipRef& chip, ChargeCalibration& calibration);

// A chip made ready for a scan (session/ScanPreparation.h) gets its stored
// configuration, and the target the electrons of a pulser step from its
// calibration (scans inject through both capacitors).
Result applyStoredChipToScan(Session& session, const std::string& folder, const ChipRef& chip,
                             LinkScanTarget& target);

// Whether a scan of this name leaves its result on the chip (the tunings and
// the noise scan), so that the setup stores the chip after it.
bool scanChangesChip(const std::string& scanName);

// After a change to the chip succeeded: its registers read back and, when
// pixels, the session's pixel image, stored as the chip's files under
// reason (the history entry's).
Result storeChip(Session& session, const std::string& folder, const ChipRef& chip, bool pixels,
                 const std::string& reason);

}  // namespace fei4

#endif
