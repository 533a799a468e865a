#ifndef CHIP_PIXELSEQUENCE_H
#define CHIP_PIXELSEQUENCE_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "chip/CommandStream.h"
#include "chip/Internal.h"
#include "chip/PixelConfig.h"
#include "chip/RegisterMap.h"

// The command sequences that write a chip's pixel latches and read them
// back through the double-column shift registers.
//
// Writing one latch: Pixel_Strobes selects the latch, Colpr_Mode and
// Colpr_Addr the double columns (DCs), WrFrontEnd loads their shift
// registers and a GlobalPulse with Latch_En copies the shift registers into
// the strobed latch. Reading one latch: a GlobalPulse with S0 = S1 = 1 and
// SR_Clock loads the strobed latch into the shift registers, and with
// SR_Read set each WrFrontEnd makes the addressed DC send the bits it
// pushes out as records.
//
// A sequence starts from the chip's global register image (the words the
// chip holds now), clears the bits a GlobalPulse would also act on (SR_Clr,
// SR_Clock, SR_Read, CalEn, ReadErrorReq, StopClkPulse, Efuse_Sense,
// GateHitOr, GADCStart, DIGHITIN_SEL, HITLD_IN, S0, S1) and ends by writing
// every register it changed back to its image word. The chip is expected in
// configuration mode: the sequences leave the mode alone, since nothing
// tells them which mode to return to.
namespace fei4 {

// Registers a pixel sequence writes, and puts back at its end:
// Conf_AddrEnable, the strobes and S0/S1, the injection switches, the DC
// selection and the pulse-qualified bits.
inline constexpr int kSequenceRegisters[] = {2, 13, 21, 22, 27};

// Width field of the latching GlobalPulse; the chip acts on the bits set at
// the pulse, not on its length.
inline constexpr int kLatchPulseWidth = 0;
// Records of one DC's shift-out: 672 bits in 16-bit value records.
inline constexpr int kReadbackValueRecords = kShiftRegisterBits / 16;

class FEI4_INTERNAL PixelSequence {
 public:
  // chipId is the 4-bit ID the commands carry; registers the chip's image.
  PixelSequence(int chipId, const RegisterImage& registers);

  // Every latch of every pixel, then the registers restored. A latch that
  // is the same in all 40 DCs is written once with Colpr_Mode 3 (all DCs);
  // otherwise DC by DC with Colpr_Mode 0.
  CommandStream writeConfig(const PixelConfig& config);

  // Read-back of one latch, in three steps: loadForRead copies the latch of
  // every DC into its shift register (the chip reads it through an
  // inverting output) and sets SR_Read and Conf_AddrEnable; shiftOut makes
  // one DC send its shift register (an address record with the DC number,
  // then kReadbackValueRecords value records) and leaves zeros in it;
  // restore ends the read-back.
  CommandStream loadForRead(int latch);
  CommandStream shiftOut(int doubleColumn);
  // Writes back every register the sequence changed.
  CommandStream restore();

 private:
  void set(const char* field, unsigned value);
  // A WrRegister of the working word, unless the chip holds it already.
  void write(CommandStream& stream, int address);
  void clearPulseBits();
  void writeLatch(CommandStream& stream, const PixelConfig& config, int latch);

  int mChip;
  RegisterImage mImage;    // what the chip held at the start
  RegisterImage mWorking;  // what the sequence wants the chip to hold
  RegisterImage mSent;     // what the chip holds now, where mWritten
  bool mWritten[kRegisterCount] = {};
};

// The plane of one latch from the records of one DC's shift-out: an
// optional address record (0xEA, bits 14:0 the DC number: the type bit's
// polarity is not settled, so it is not checked), then the value records
// (0xEC), first bit the MSB of the first value. The bits are inverted back
// to the latch content. None when the records are not exactly that.
std::optional<PixelConfig::Plane> planeFromReadback(const std::uint32_t* records, std::size_t count,
                                                    int doubleColumn);

}  // namespace fei4

#endif
