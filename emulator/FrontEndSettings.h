#ifndef EMULATOR_FRONTENDSETTINGS_H
#define EMULATOR_FRONTENDSETTINGS_H

#include <array>
#include <cstdint>

#include "emulator/PixelMatrix.h"

using GlobalRegisters = std::array<std::uint16_t, 36>;

// A field of a global register: `width` bits ending at `highBit`. A
// reversed field holds its value's LSB at the field's highest bit.
unsigned int registerField(const GlobalRegisters& registers, int reg, int highBit, int width, bool reversed);

// The global-register fields the pixel matrix, the injection and the
// trigger readout act on, read out of the register file.
struct FrontEndSettings {
  int colprMode = 0;
  int colprAddress = 0;
  PixelMatrix::PulseControls pulse;
  bool shiftRegisterRead = false;           // SR_Read
  bool gateHitOr = false;                   // GateHitOr: self-trigger from HitOr
  bool addressRecords = false;              // Conf_AddrEnable
  bool digitalInjection = false;            // DIGHITIN_SEL
  int pulserDac = 0;                        // PlsrDAC
  int triggerCount = 16;                    // Trig_Count, 0 read as 16
  int triggerLatency = 0;                   // Trig_Lat
  int calPulseDelay = 0;                    // CMDcnt bits 12:8
  int calPulseWidth = 0;                    // CMDcnt bits 7:0
  int hitDiscConfig = 0;                    // HitDiscCnfg
  int thresholdCoarse = 0;                  // Vthin_AltCoarse
  int thresholdFine = 0;                    // Vthin_AltFine
  int feedbackCurrent = 0;                  // PrmpVbpf
  std::uint64_t disabledDoubleColumns = 0;  // DisableColumnCnfg, bit n = DC n

  bool doubleColumnDisabled(int dc) const { return (disabledDoubleColumns >> dc) & 1u; }
};

FrontEndSettings frontEndSettings(const GlobalRegisters& registers);

#endif
