#ifndef EMULATOR_STATEFILE_H
#define EMULATOR_STATEFILE_H

#include <string>

#include "emulator/EmulatedBoard.h"

// The board's state as JSON, for tests and operators who compare what a
// chip holds with what a host meant to write: the firmware registers that
// steer the chips, and per chip its mode, global registers, pixel latches
// and shift registers. The layout is described in emulator/README.md.
//
// `reason` says why it was written ("signal", "exit"); `sequence` counts
// the dumps of this run from 1, so that a reader can tell a new dump from
// the previous one.
std::string boardStateJson(const EmulatedBoard& board, const std::string& reason, unsigned long sequence);

// Writes `text` to `path` so that a reader sees the old file or the whole
// new one, never a part: a new file beside it (created exclusively, never
// through a link), flushed, then renamed over the path. false with the
// reason on failure; the old file then stays as it was.
bool replaceFileAtomically(const std::string& path, const std::string& text, std::string& error);

#endif
