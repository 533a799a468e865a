#ifndef SESSION_LAYOUT_H
#define SESSION_LAYOUT_H

#include <string>
#include <vector>

#include "chip/Result.h"

class System;

namespace fei4 {

// One chip of the layout: module and chip number as written in the layout
// file, its position in the module (the detector model's key) and the
// board channel it sits on (channels are taken in the order of the file).
struct ChipRef {
  int module = 0;
  int chipId = 0;
  int position = 0;
  int channel = 0;
};

// "MODULE:CHIP", as messages and listings name a chip.
std::string chipName(const ChipRef& chip);

// The detector layout: which chips there are and which board channel each
// takes.
class Layout {
 public:
  // Reads the system configuration file into the model (an empty name: module
  // 1 with chip 0); a malformed file, or one whose chips the board cannot
  // serve, is a usage failure.
  Result read(const std::string& layoutFile, System& system);

  const std::vector<ChipRef>& chips() const { return mChips; }
  // A chip by "MODULE:CHIP" or, when only one module holds it, "CHIP".
  Result findChip(const std::string& text, ChipRef& chip) const;

 private:
  std::vector<ChipRef> mChips;
};

}  // namespace fei4

#endif
