#ifndef SESSION_REGISTERCACHE_H
#define SESSION_REGISTERCACHE_H

#include <array>
#include <string>
#include <vector>

#include "daq/System.h"
#include "session/Board.h"
#include "session/Fields.h"

namespace fei4 {

// The register image of every chip of the layout, in the detector model,
// and which registers this session has read or written: a field write
// changes only the field's bits, so the rest of its register must be known.
// Every write and read goes through the board and updates the image only
// when the board took it.
class RegisterCache {
 public:
  // The model the layout was read into; forget() after a new layout.
  System& system() { return mSystem; }
  void forget(std::size_t chips);

  FEI4B& model(const ChipRef& chip);
  RegisterImage image(const ChipRef& chip) const;
  bool known(const ChipRef& chip, int address) const;

  Result read(Board& board, const ChipRef& chip, int address, unsigned& value);
  Result write(Board& board, const ChipRef& chip, int address, unsigned value);
  // Reads every register the session does not know yet.
  Result knowAll(Board& board, const ChipRef& chip);
  // Writes one field; the rest of its register keeps the chip's value (read
  // first when the session does not know it).
  Result writeField(Board& board, const ChipRef& chip, const RegisterField& field, unsigned value);
  // Writes the bits that `mask` names, per register, to `bits`; the other
  // bits keep the chip's value (read first unless known or not needed).
  Result writeMasked(Board& board, const ChipRef& chip, const RegisterImage& bits, const RegisterImage& mask);
  // After a global reset every register of the chip is 0, and known.
  void cleared(const ChipRef& chip);

  // Whether every write is read back and compared (on by default): a write
  // into a link that has just closed still succeeds locally, so only the
  // chip's answer shows that it arrived. The pixel writes follow the same
  // choice (session/PixelFiles).
  void verifyWrites(bool on) { mVerify = on; }
  bool verifying() const { return mVerify; }
  // The registers written since the last call that a board without a read
  // path could not read back ("1, 2 and 35 of chip 0"), empty when none.
  std::string takeUnverified();

 private:
  // A failure naming the register when the chip does not hold what was
  // written; a board without a read path adds it to the unverified list.
  Result verifyWrite(Board& board, const ChipRef& chip, int address, unsigned value);

  System mSystem;
  std::vector<std::array<bool, kGlobalRegisterCount>> mKnown;  // per chip channel
  bool mVerify = true;
  std::vector<std::string> mUnverified;
};

// Reads register `address` back and compares it with value; the failure
// names the register. The read-only serial number (35) always passes.
Result verifyRegister(Board& board, const ChipRef& chip, int address, unsigned value);

}  // namespace fei4

#endif
